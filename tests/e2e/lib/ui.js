// Helpers of the user-interface tests: pages that record their bound calls,
// text waits, and the accessibility checks and pictures of every page.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { waitFor } from './remote_control.js';

export const shotsDir = path.resolve(process.env.SKELDA_SCREENSHOTS || '../../build/e2e-screenshots');
const sizes = [{ width: 1280, height: 800 }, { width: 800, height: 600 }];

// A page that records the bound calls it sends over the bridge and accepts (and records) its dialogs.
export async function openPage(browser, url, viewport = sizes[0]) {
  mkdirSync(shotsDir, { recursive: true });
  const page = await browser.newPage({ viewport });
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
    try { sent.push(JSON.parse(payload)); } catch { /* not an envelope */ }
  }));
  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  await page.goto(url);
  const calls = (method) => sent.filter((m) => m.method === method).length;
  return { page, calls, dialogs };
}

export async function waitText(locator, text, what = `"${text}"`) {
  await waitFor(async () => ((await locator.textContent().catch(() => '')) ?? '').includes(text), what);
}

// Every button has a name, nothing overflows sideways, and a picture of the page at each size.
export async function checkAndCapture(page, name) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    const problems = await page.evaluate(() => {
      const unnamed = [...document.querySelectorAll('button')]
        .filter((b) => !(b.getAttribute('aria-label') || b.textContent.trim() || b.title))
        .map((b) => b.outerHTML);
      const wide = document.documentElement.scrollWidth > window.innerWidth;
      return { unnamed, wide };
    });
    assert.deepEqual(problems.unnamed, [], `${name}: buttons without a name`);
    assert.equal(problems.wide, false, `${name}: wider than ${size.width}px`);
    await page.screenshot({ path: path.join(shotsDir, `${name}-${size.width}x${size.height}.png`) });
  }
  await page.setViewportSize(sizes[0]);
}

export function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function writeConfig(dir, config) {
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ setupComplete: true, ...config }));
}


// The bridge address with another path, keeping its token.
export function at(app, pathname) {
  const url = new URL(app.url);
  url.pathname = pathname;
  return url.href;
}
