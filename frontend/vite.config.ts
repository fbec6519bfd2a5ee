/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The build is embedded into the executable, so everything it needs is bundled:
// no fonts, icons or scripts are fetched at run time.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ['test/**/*.test.ts'],
  },
});
