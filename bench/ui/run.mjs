// Time to interactive of the Overview and the gzip size of the user interface,
// against a blank Preact page built by the same Vite with the same settings.
//
//   node bench/ui/run.mjs [build/release/skelda] [runs]
//
// Both pages are built into a temporary folder. The Overview is served by
// `skelda -headless` (setup complete, tracking stopped); the blank page by a
// small static server on loopback. Time to interactive is taken inside the
// page: from navigation start to the moment its heading ("Ready to track",
// "Blank") is in the document, median over the runs, alternating the two.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = path.resolve(process.argv[2] || path.join(root, 'build/release/skelda'));
const runs = Number(process.argv[3] || 15);
const { chromium } = createRequire(path.join(root, 'tests/e2e/package.json'))('playwright-core');
const frontendModules = path.join(root, 'frontend/node_modules');
const vite = await import(pathToFileURL(path.join(frontendModules, 'vite/dist/node/index.js')).href);
const work = mkdtempSync(path.join(tmpdir(), 'skelda-bench-ui-'));

// Builds with the front end's own Vite configuration; the blank page takes
// Preact from the front end's packages.
async function build(name, projectRoot) {
  const outDir = path.join(work, name);
  await vite.build({
    root: projectRoot,
    configFile: path.join(root, 'frontend/vite.config.ts'),
    logLevel: 'error',
    resolve: { alias: [{ find: /^preact(\/.*)?$/, replacement: `${path.join(frontendModules, 'preact')}$1` }] },
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

function files(dir) {
  return readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => statSync(f).isFile());
}

function gzipBytes(dir) {
  return files(dir).reduce((sum, f) => sum + gzipSync(readFileSync(f), { level: 9 }).length, 0);
}

function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const file = path.join(dir, req.url === '/' ? 'index.html' : req.url.split('?')[0]);
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function startSkelda(dataDir) {
  writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({ remoteId: 'BNCH', setupComplete: true }));
  const child = spawn(binary, ['-headless', '-ui-listen', '127.0.0.1:0', '-config', path.join(dataDir, 'config.json')], {
    env: { PATH: process.env.PATH, HOME: dataDir }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^bridge: (\S+)$/m);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`skelda exited ${code}`)));
  });
  return { url, stop: () => new Promise((resolve) => { child.on('exit', resolve); child.kill('SIGTERM'); }) };
}

// Milliseconds from navigation start until `text` is in a heading.
async function timeToInteractive(browser, url, text) {
  const page = await browser.newPage();
  await page.addInitScript((wanted) => {
    const seen = () => [...document.querySelectorAll('h1, h2')].some((h) => h.textContent === wanted);
    new MutationObserver((_, observer) => {
      if (!window.__interactiveAt && seen()) { window.__interactiveAt = performance.now(); observer.disconnect(); }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  }, text);
  await page.goto(url);
  await page.waitForFunction(() => window.__interactiveAt !== undefined, null, { timeout: 20000 });
  const ms = await page.evaluate(() => window.__interactiveAt);
  await page.close();
  return ms;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const ui = await build('ui', path.join(root, 'frontend'));
const blank = await build('blank', path.join(root, 'bench/ui/blank'));
const uiBytes = gzipBytes(ui);
const blankBytes = gzipBytes(blank);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const dataDir = mkdtempSync(path.join(tmpdir(), 'skelda-bench-ui-data-'));
const skelda = await startSkelda(dataDir);
const server = await serve(blank);
const blankUrl = `http://127.0.0.1:${server.address().port}/`;
const overviewTimes = [];
const blankTimes = [];
try {
  await timeToInteractive(browser, skelda.url, 'Ready to track');  // warm-up
  await timeToInteractive(browser, blankUrl, 'Blank');
  for (let i = 0; i < runs; i++) {
    overviewTimes.push(await timeToInteractive(browser, skelda.url, 'Ready to track'));
    blankTimes.push(await timeToInteractive(browser, blankUrl, 'Blank'));
  }
} finally {
  await browser.close();
  await skelda.stop();
  server.close();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}

const overview = median(overviewTimes);
const base = median(blankTimes);
console.log(`bundle (gzip -9, all files): ui ${(uiBytes / 1024).toFixed(1)} KiB, blank ${(blankBytes / 1024).toFixed(1)} KiB, ratio ${(uiBytes / blankBytes).toFixed(2)}`);
console.log(`time to interactive (median of ${runs}): Overview ${overview.toFixed(1)} ms, blank ${base.toFixed(1)} ms, ratio ${(overview / base).toFixed(2)}`);
