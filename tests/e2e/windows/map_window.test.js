// The map window of Skelda.exe under Wine: its page in the app-mode browser on a loopback bridge of
// its own, the browser's window found by process and title, placed where it was saved, kept on top
// while pinned, its moves saved, and the map window ending with that window. The stand-in msedge.exe
// shows a window titled as the page (SKELDA_STANDIN_WINDOW_TITLE) and reports its topmost style and
// rectangle in window-<pid>.txt; move-<pid>.txt moves it and close-<pid>.txt closes it. Wine's null
// display driver (scripts/test sets it in the prefix) keeps window places and styles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binary, launchBrowser, openBridgeSocket, startSkelda, tempDir, underWine, windowsPath } from '../lib/skelda.js';
import { shotsDir } from '../lib/ui.js';
import { waitFor } from '../lib/remote_control.js';

assert.ok(underWine(binary), `SKELDA_BIN must name Skelda.exe, not ${binary}`);

const wine = process.env.WINE || 'wine';
const wineEnv = { ...process.env, LC_ALL: 'C.UTF-8' };
const appPathsKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe';
const title = 'Tactical Map \u2013 Skelda';
// Where the map window keeps its state: the prefix's roaming application data.
const stateFile = path.join(process.env.WINEPREFIX, 'drive_c', 'users', os.userInfo().username, 'AppData',
  'Roaming', 'Skelda', 'mapwindow.json');

function reg(...args) {
  const done = spawnSync(wine, ['reg', ...args], { env: wineEnv, encoding: 'utf8', timeout: 60000 });
  assert.equal(done.status, 0, `wine reg ${args.join(' ')}: ${done.stderr}`);
}

// A stand-in browser registered as Edge, in a folder of its own.
function installBrowser(tmp) {
  const folder = path.join(tmp.dir, 'Microsoft Edge');
  mkdirSync(folder, { recursive: true });
  copyFileSync(path.join(path.dirname(binary), 'msedge.exe'), path.join(folder, 'msedge.exe'));
  reg('add', appPathsKey, '/ve', '/d', windowsPath(path.join(folder, 'msedge.exe')), '/f');
  return folder;
}

// The stand-in's starts: [{ pid, args }].
function browserRuns(folder) {
  return readdirSync(folder).map((name) => name.match(/^run-(\d+)\.txt$/)).filter(Boolean)
    .map((m) => ({ pid: m[1], args: readFileSync(path.join(folder, m[0]), 'utf8').split('\n').filter(Boolean) }));
}

// The stand-in's window as it last reported it: { topmost, rect }, or null before its first report.
function windowReport(folder, pid) {
  const file = path.join(folder, `window-${pid}.txt`);
  if (!existsSync(file)) return null;
  const [topmost, x, y, w, h] = readFileSync(file, 'utf8').trim().split(' ').map(Number);
  return { topmost: topmost === 1, rect: { x, y, w, h } };
}

// Closes whatever windows the stand-ins still show, so no process outlives a failed test.
async function closeBrowsers(folder) {
  for (const run of browserRuns(folder)) writeFileSync(path.join(folder, `close-${run.pid}.txt`), '');
  await new Promise((r) => setTimeout(r, 500));
}

function savedState() {
  try { return JSON.parse(readFileSync(stateFile, 'utf8')); } catch { return null; }
}

function saveState(state) {
  mkdirSync(path.dirname(stateFile), { recursive: true });
  writeFileSync(stateFile, JSON.stringify({ v: 1, overlayDefaultsApplied: true, ...state }));
}

// The web map site: every path is a small map page.
function startSite() {
  const page = `<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#1b2027;color:#d8dde3;
    font:14px sans-serif}body{background-image:linear-gradient(#2a313b 1px,transparent 1px),linear-gradient(90deg,
    #2a313b 1px,transparent 1px);background-size:40px 40px}.label{position:absolute;left:50%;top:58%;
    transform:translateX(-50%);letter-spacing:.2em}</style></head><body><div class="label">CUSTOMS</div></body></html>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }),
  })));
}

// The --app address the stand-in was given, and the bridge address it carries.
function appAddress(run) {
  const app = run.args.find((arg) => arg.startsWith('--app='))?.slice('--app='.length);
  assert.ok(app, `no --app argument in ${run.args}`);
  const url = new URL(app);
  assert.equal(url.searchParams.get('frame'), 'browser');
  url.searchParams.delete('frame');
  return url.toString();
}

test('OpenMapWindow shows the map window page in the app-mode browser, placed and on top while pinned, its pin button working', async () => {
  const tmp = tempDir();
  const browserDir = installBrowser(tmp);
  const saved = { x: 100, y: 80, w: 420, h: 360 };
  saveState({ placement: saved, pinned: true });
  const site = await startSite();
  let app;
  let browser;
  try {
    app = await startSkelda({ configDir: tmp.dir,
      env: { SKELDA_STANDIN_WINDOW_TITLE: title, SKELDA_WEBMAP_SITE_URL: site.url } });
    const overlayPort = new URL(app.overlay).port;
    const socket = await openBridgeSocket(app.url);
    assert.equal(await socket.call('OpenMapWindow'), null);
    await socket.close();
    await waitFor(() => browserRuns(browserDir).length === 1, 'the browser to start', 60000);
    const [run] = browserRuns(browserDir);
    // A profile of its own beside its state, not the main window's (under the data folder).
    assert.ok(run.args.some((arg) => /^--user-data-dir=C:\\users\\[^\\]+\\AppData\\Roaming\\Skelda\\MapWindow$/.test(arg)),
      run.args.join(' '));
    assert.ok(run.args.includes('--window-size=420,360'), run.args.join(' '));

    // The address serves the map window page, from the one origin the overlay lets frame its map.
    const pageUrl = appAddress(run);
    assert.equal(new URL(pageUrl).origin, `http://127.0.0.2:${overlayPort}`);
    const served = await fetch(pageUrl);
    assert.equal(served.status, 200);
    assert.match(await served.text(), /<iframe id="map-frame"/);

    // Placed where it was saved, and on top as it was pinned.
    await waitFor(() => windowReport(browserDir, run.pid)?.topmost === true, 'the window on top', 60000);
    assert.deepEqual(windowReport(browserDir, run.pid).rect, saved);

    // The page's bound methods answer through the bridge; the pin moves the window in and out of the top.
    const mapWindow = await openBridgeSocket(pageUrl);
    assert.equal(await mapWindow.call('GetPinned'), true);
    // The launcher passed the overlay's port, the map and the remote ID on.
    assert.match(await mapWindow.call('GetFrameAddress'),
      new RegExp(`^http://localhost:${overlayPort}/map/customs\\?connection=[0-9A-Za-z]+$`));
    for (const pinned of [false, true]) {
      assert.equal(await mapWindow.call('ToggleAlwaysOnTop'), pinned);
      await waitFor(() => windowReport(browserDir, run.pid).topmost === pinned, `topmost ${pinned}`, 10000);
      assert.equal(savedState().pinned, pinned);
    }
    await mapWindow.close();

    // The page itself in Chromium (the app-mode browser's engine) on that bridge: the overlay lets it
    // frame the proxied web map at the address it asked for and its injected script takes the page's
    // view options; the page leaves the title bar's buttons to the browser, and its pin button takes
    // the window out of the top.
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 500, height: 500 } });
    await page.goto(`${pageUrl}&frame=browser`);
    await page.waitForFunction(() => document.getElementById('map-frame').getAttribute('src'), null, { timeout: 30000 });
    assert.match(await page.getAttribute('#map-frame', 'src'), new RegExp(`^http://localhost:${overlayPort}/map/customs`));
    const map = () => page.frames().find((f) => f.url().startsWith(`http://localhost:${overlayPort}/map/`));
    await waitFor(async () => (await map()?.evaluate(() => document.body?.textContent).catch(() => ''))?.includes('CUSTOMS'),
      'the framed web map', 30000);
    await page.waitForSelector('#hud:not([disabled])');
    await page.click('#hud');
    await waitFor(() => map().evaluate(() => document.documentElement.classList.contains('skelda-hide-map-hud')),
      'the web map to hide its HUD', 10000);
    for (const hidden of ['#close', '#minimise', '#drag']) assert.equal(await page.isVisible(hidden), false, hidden);
    await page.waitForFunction(() => document.getElementById('pin').getAttribute('aria-pressed') === 'true');
    await page.click('#pin');
    await waitFor(() => windowReport(browserDir, run.pid).topmost === false, 'the pin button to unpin', 10000);
    // The answer reaches the page after the window has changed.
    await page.waitForFunction(() => document.getElementById('pin').getAttribute('aria-pressed') === 'false');
    mkdirSync(shotsDir, { recursive: true });
    await page.screenshot({ path: path.join(shotsDir, 'windows-mapwindow.png') });
  } finally {
    await browser?.close();
    await app?.stop();
    await site.stop();
    await closeBrowsers(browserDir);
    reg('delete', appPathsKey, '/f');
    rmSync(stateFile, { force: true });
    tmp.remove();
  }
});

// Runs `Skelda.exe -map-window`; resolves with its exit and output.
function runMapWindow(env) {
  const child = spawn(wine, [binary, '-map-window', '-map-name', 'woods'],
    { env: { ...wineEnv, SKELDA_OVERLAY_PORT: '45678', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += String(d).replaceAll('\r\n', '\n'); });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, stdout, stderr })));
  return { child, exited };
}

test('the map window saves a move and ends, saving its placement, when its window is closed', async () => {
  const tmp = tempDir();
  const browserDir = installBrowser(tmp);
  rmSync(stateFile, { force: true });
  const mapWindow = runMapWindow({ SKELDA_STANDIN_WINDOW_TITLE: title });
  try {
    await waitFor(() => browserRuns(browserDir).length === 1, 'the browser to start', 60000);
    const [run] = browserRuns(browserDir);
    assert.ok(run.args.includes('--window-size=500,500'), run.args.join(' '));
    // Nothing saved: 500 x 500, centred on the primary monitor, pinned.
    await waitFor(() => windowReport(browserDir, run.pid)?.topmost === true, 'the window on top', 60000);
    assert.deepEqual([windowReport(browserDir, run.pid).rect.w, windowReport(browserDir, run.pid).rect.h], [500, 500]);
    const socket = await openBridgeSocket(appAddress(run));
    assert.equal(await socket.call('GetFrameAddress'), 'http://localhost:45678/map/woods');
    await socket.close();

    const moved = { x: 150, y: 120, w: 480, h: 400 };
    writeFileSync(path.join(browserDir, `move-${run.pid}.txt`), `${moved.x} ${moved.y} ${moved.w} ${moved.h}`);
    await waitFor(() => JSON.stringify(savedState()?.placement) === JSON.stringify(moved), 'the move to be saved', 20000);

    // A last move shortly before the window closes is saved too (the map window checks its window
    // four times a second; the poller saves only a second after a move).
    const last = { x: 90, y: 70, w: 450, h: 380 };
    writeFileSync(path.join(browserDir, `move-${run.pid}.txt`), `${last.x} ${last.y} ${last.w} ${last.h}`);
    await waitFor(() => JSON.stringify(windowReport(browserDir, run.pid).rect) === JSON.stringify(last), 'the move', 10000);
    await new Promise((r) => setTimeout(r, 600));
    writeFileSync(path.join(browserDir, `close-${run.pid}.txt`), '');
    const { code, stdout, stderr } = await mapWindow.exited;
    assert.equal(code, 0, `${stdout}\n${stderr}`);
    assert.deepEqual(savedState().placement, last);
  } finally {
    await closeBrowsers(browserDir);
    mapWindow.child.kill();
    reg('delete', appPathsKey, '/f');
    rmSync(stateFile, { force: true });
    tmp.remove();
  }
});

test('a map window that is killed takes its browser with it', async () => {
  const tmp = tempDir();
  const browserDir = installBrowser(tmp);
  const mapWindow = runMapWindow({ SKELDA_STANDIN_WINDOW_TITLE: title });
  try {
    await waitFor(() => browserRuns(browserDir).length === 1, 'the browser to start', 60000);
    const [run] = browserRuns(browserDir);
    await waitFor(() => windowReport(browserDir, run.pid) !== null, 'the window', 60000);
    // As Skelda's shutdown ends it (TerminateProcess): no chance to close the browser itself.
    mapWindow.child.kill('SIGKILL');
    await mapWindow.exited;
    await new Promise((r) => setTimeout(r, 1000));
    const move = path.join(browserDir, `move-${run.pid}.txt`);
    writeFileSync(move, '10 10 300 300');
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(existsSync(move), 'the browser outlived its map window');
  } finally {
    await closeBrowsers(browserDir);
    reg('delete', appPathsKey, '/f');
    rmSync(stateFile, { force: true });
    tmp.remove();
  }
});

test('without Edge or Chrome the map window says so and ends', async () => {
  const { code, stderr } = await runMapWindow({}).exited;
  assert.equal(code, 1);
  assert.match(stderr, /the map window needs Microsoft Edge or Google Chrome/);
});
