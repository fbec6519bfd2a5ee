// The desktop window against the smallest WebKitGTK window showing a blank page,
// side by side under one Xvfb: process start to the page's first paint (from the
// page's own performance timing) and resident memory of the process with its web
// view processes once painted. Medians over the rounds; the two alternate. The
// first paint is split at the page's time origin (its navigation's start): before
// it, the process, the toolkit and the web view's own processes start; after it,
// the page loads, runs and paints.
// Usage (from the repository root): node bench/window/run.mjs [build/release] [rounds]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startXvfb, startWindow, treeRssKiB, probeScript } from '../../tests/e2e/lib/window.js';

const build = path.resolve(process.argv[2] || 'build/release');
const rounds = Number(process.argv[3] || 7);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

async function measure(display, program, argsFor) {
  const configDir = mkdtempSync(path.join(tmpdir(), 'skelda-bench-window-'));
  const win = startWindow({ display, configDir, script: probeScript, program, args: argsFor(configDir) });
  try {
    const report = await win.waitFor('first paint', ({ reports }) => reports.find((r) => r.paint));
    const paint = report.paint['first-contentful-paint'] ?? report.paint['first-paint'];
    const firstPaintMs = report.timeOrigin + paint - win.startedAt;
    const navigationMs = report.timeOrigin - win.startedAt;
    const rssKiB = treeRssKiB(win.child.pid);
    win.child.kill('SIGTERM');
    await win.exited;
    return { firstPaintMs, navigationMs, rssKiB };
  } finally {
    if (win.child.exitCode === null) win.child.kill('SIGKILL');
    // WebKit's helper processes may still be writing their last files while they exit.
    try {
      rmSync(configDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (error) {
      console.warn(`left ${configDir} behind: ${error.message}`);
    }
  }
}

const xvfb = await startXvfb();
const skelda = [];
const blank = [];
try {
  for (let i = 0; i < rounds; i++) {
    skelda.push(await measure(xvfb.display, path.join(build, 'skelda'), (dir) => ['-config', path.join(dir, 'config.json')]));
    blank.push(await measure(xvfb.display, path.join(build, 'bench/window/blank_window'), () => []));
  }
} finally {
  await xvfb.stop();
}
const row = (name, runs) => ({
  name,
  paint: median(runs.map((r) => r.firstPaintMs)),
  navigation: median(runs.map((r) => r.navigationMs)),
  page: median(runs.map((r) => r.firstPaintMs - r.navigationMs)),
  rss: median(runs.map((r) => r.rssKiB)),
});
const a = row('skelda window', skelda);
const b = row('blank WebKitGTK window (baseline)', blank);
for (const r of [a, b]) {
  console.log(`${r.name.padEnd(36)} first paint ${r.paint.toFixed(0).padStart(6)} ms ` +
    `(navigation starts ${r.navigation.toFixed(0)} ms, page to paint ${r.page.toFixed(0)} ms)   resident ${(r.rss / 1024).toFixed(1).padStart(7)} MiB`);
}
console.log(`ratio first paint / baseline: ${(a.paint / b.paint).toFixed(2)}   ratio memory / baseline: ${(a.rss / b.rss).toFixed(2)}   (median of ${rounds} rounds)`);
