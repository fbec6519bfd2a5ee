// The map window under Xvfb with a window manager that honours always-on-top:
// placed from the saved state onto the screen, pinned as saved, the pin
// toggling the window manager's state, the framed map page (a stand-in for the
// overlay server's proxied web map) receiving the map preferences, the circle
// shape and its resize, appearance sequence numbers, and closing saving the
// placement. PNGs of both shapes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { tempDir, startSkelda, bridgeCall } from '../lib/skelda.js';
import { startXvfb, startWindowManager, startWindow, findWindow, captureWindow, windowStates, pageBridge } from '../lib/window.js';

const title = 'Tactical Map – Skelda';
let xvfb;
let wm;
let wmHome;
before(async () => {
  xvfb = await startXvfb({ width: 1600, height: 1000 });
  wmHome = tempDir();
  wm = await startWindowManager(xvfb.display, wmHome.dir);
});
after(async () => {
  await wm?.stop();
  await xvfb?.stop();
  wmHome?.remove();
});

// The overlay server's place in this test: the framed map page, and a queue of
// commands that the page script fetches and carries out in the window.
function startStandIn() {
  const commands = [];
  const waiting = [];
  const seen = [];
  const mapPage = `<!doctype html><html><head><style>
    html,body{margin:0;height:100%;background:#1b2027;font:14px sans-serif;color:#d8dde3}
    body{background-image:linear-gradient(#2a313b 1px,transparent 1px),linear-gradient(90deg,#2a313b 1px,transparent 1px);background-size:40px 40px}
    .label{position:absolute;left:50%;top:58%;transform:translateX(-50%);letter-spacing:.2em}
    .me{position:absolute;left:50%;top:50%;width:14px;height:14px;margin:-7px;border-radius:50%;background:#d97b30;box-shadow:0 0 0 4px rgba(217,123,48,.35)}
    .road{position:absolute;left:10%;right:20%;top:40%;height:6px;background:#5a6470;transform:rotate(-8deg)}
    </style></head><body><div class="road"></div><div class="me"></div><div class="label">CUSTOMS</div><script>
    addEventListener('message', (e) => fetch('/seen', { method: 'POST', body: JSON.stringify({ origin: e.origin, data: e.data }) }));
    parent.postMessage({ type: 'skelda:map-ready' }, '*');
    // A framed page trying the window's own channel: WebKit offers it to every frame.
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.skelda;
    if (channel) channel.postMessage(JSON.stringify({ id: 99, method: 'ToggleAlwaysOnTop', args: [] }));
    </script></body></html>`;
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/map/customs')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(mapPage);
    } else if (req.url === '/seen' && req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { seen.push(JSON.parse(body)); res.end(); });
    } else if (req.url === '/command') {
      const answer = (command) => {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
        res.end(JSON.stringify(command));
      };
      if (commands.length) answer(commands.shift()); else waiting.push(answer);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    seen,
    send(command) { if (waiting.length) waiting.shift()(command); else commands.push(command); },
    stop: () => new Promise((r) => { for (const w of waiting.splice(0)) w({ done: true }); server.close(r); server.closeAllConnections(); }),
  })));
}

// Carries out the stand-in's commands in the page: a bound call or a click, each reported back.
const commandScript = (port) => String.raw`
(() => {
${pageBridge()}
  const ready = () => {
    if (document.getElementById('shape').disabled) { setTimeout(ready, 20); return; }
    report({ ready: true, location: location.href, title: document.title,
      pin: document.getElementById('pin').getAttribute('aria-pressed'), shapeTitle: document.getElementById('shape').title });
    next();
  };
  const next = async () => {
    const command = await (await fetch('http://127.0.0.1:${port}/command')).json();
    if (command.done) return;
    if (command.click) {
      document.getElementById(command.click).click();
      report({ step: command.step, clicked: command.click, shapeTitle: document.getElementById('shape').title,
        hudTitle: document.getElementById('hud').title });
    } else {
      report({ step: command.step, reply: await call(command.method, command.args || []) });
    }
    next();
  };
  ready();
})();
`;

test('the map window is placed, pinned and framed, saves what changes and both shapes look right', async () => {
  const tmp = tempDir();
  const standIn = await startStandIn();
  const stateFile = path.join(tmp.dir, '.config', 'Skelda', 'mapwindow.json');
  mkdirSync(path.dirname(stateFile), { recursive: true });
  // Half off the right edge of the 1600 x 1000 screen: slid back inside at its size.
  writeFileSync(stateFile, JSON.stringify({ v: 1, placement: { x: 1400, y: 100, w: 400, h: 300 }, pinned: true,
    overlayDefaultsApplied: true }));
  const win = startWindow({
    display: xvfb.display, configDir: tmp.dir, script: commandScript(standIn.port),
    args: ['-map-window', '-remote-id', 'AB12', '-map-name', 'customs'], env: { SKELDA_OVERLAY_PORT: String(standIn.port) },
  });
  let step = 0;
  const run = async (command) => {
    const id = ++step;
    standIn.send({ ...command, step: id });
    return win.waitFor(`step ${id}`, ({ reports }) => reports.find((r) => r.step === id));
  };
  const eventually = async (what, check) => {
    const deadline = Date.now() + 20000;
    for (;;) {
      const value = check();
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${win.output().stdout}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const saved = () => { try { return JSON.parse(readFileSync(stateFile, 'utf8')); } catch { return null; } };
  try {
    const ready = await win.waitFor('the page', ({ reports }) => reports.find((r) => r.ready));
    assert.equal(ready.location, 'http://skelda.localhost/');
    assert.equal(ready.title, title);
    assert.equal(ready.pin, 'true');
    assert.equal(ready.shapeTitle, 'Shape: square (click for circle)');

    const placed = await eventually('the placement', () => {
      const w = findWindow(xvfb.display, title);
      return w && w.x === 1200 && w.width === 400 && w;
    });
    assert.deepEqual([placed.x, placed.y, placed.width, placed.height], [1200, 100, 400, 300]);
    assert.ok(windowStates(xvfb.display, placed.id).includes('_NET_WM_STATE_ABOVE'), 'pinned on top as saved');

    // The framed map is the overlay server's, for this map and remote ID, and gets the preferences.
    const view = await eventually('the map preferences', () => standIn.seen.find((m) => m.data.type === 'skelda:map-view'));
    assert.deepEqual(view, { origin: 'http://skelda.localhost', data: { type: 'skelda:map-view', hideHud: false, followPlayer: false } });
    await eventually('the frame to paint', () => standIn.seen.length >= 2);
    const square = captureWindow(xvfb.display, placed.id, 'mapwindow-square.png');
    assert.ok(statSync(square).size > 1000);

    // The pin toggles the window manager's always-on-top state (the framed page's attempt changed nothing).
    assert.equal(saved().pinned, true);
    assert.equal((await run({ method: 'ToggleAlwaysOnTop' })).reply.result, false);
    await eventually('the window to leave the top', () => !windowStates(xvfb.display, placed.id).includes('_NET_WM_STATE_ABOVE'));
    assert.equal(saved().pinned, false);
    assert.equal((await run({ method: 'ToggleAlwaysOnTop' })).reply.result, true);
    await eventually('the window back on top', () => windowStates(xvfb.display, placed.id).includes('_NET_WM_STATE_ABOVE'));

    // The page's own controls: circle shape and the HUD, saved through its numbered requests.
    assert.equal((await run({ click: 'shape' })).shapeTitle, 'Shape: circle (click for square)');
    await eventually('the circle saved', () => saved()?.shape === 'circle');
    assert.equal((await run({ click: 'hud' })).hudTitle, 'Show map HUD');
    await eventually('the HUD preference in the frame', () => standIn.seen.some((m) => m.data.hideHud === true));
    await eventually('the HUD saved', () => saved()?.hideHud === true);
    // An older request that arrives late changes nothing.
    const stale = (await run({ method: 'SetAppearance', args: [{ shape: 'square', opacity: 40 }, 1] })).reply.result;
    assert.deepEqual(stale, { shape: 'circle', opacity: 100, sequence: 2, hideHud: true, followPlayer: false });
    assert.equal(saved().shape, 'circle');
    const circle = captureWindow(xvfb.display, placed.id, 'mapwindow-circle.png');
    assert.ok(statSync(circle).size > 1000);

    // The resize ring's call scales the circle around its centre.
    const bounds = (await run({ method: 'GetResizeBounds' })).reply.result;
    assert.deepEqual(bounds, { x: 1200, y: 100, w: 400, h: 300 });
    assert.equal((await run({ method: 'ResizeCircle', args: [bounds, 0.8] })).reply.result, null);
    const resized = await eventually('the smaller window', () => {
      const w = findWindow(xvfb.display, title);
      return w && w.width === 320 && w;
    });
    assert.deepEqual([resized.x, resized.y, resized.width, resized.height], [1240, 130, 320, 240]);
    captureWindow(xvfb.display, resized.id, 'mapwindow-circle-small.png');

    // Closing saves the placement. The window may be gone before its page reports the call, so the
    // test waits for the exit, not for that report.
    standIn.send({ method: 'WindowQuit', step: ++step });
    assert.equal((await win.exited).code, 0);
    assert.deepEqual(saved().placement, { x: 1240, y: 130, w: 320, h: 240 });
    assert.equal(saved().pinned, true);
    assert.ok(statSync(path.join(tmp.dir, '.config', 'Skelda', 'MapWindow')).isDirectory(), 'its own web-view profile');
  } finally {
    if (win.child.exitCode === null) win.child.kill('SIGKILL');
    await standIn.stop();
    tmp.remove();
  }
});

test('OpenMapWindow starts one map window, and the main process ends it when it shuts down', async () => {
  const tmp = tempDir();
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({ remoteId: 'CD34' }));
  const main = await startSkelda({ configDir: tmp.dir, env: { DISPLAY: xvfb.display, WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
  const mapWindows = () => {
    const tree = spawnSync('xwininfo', ['-display', xvfb.display, '-root', '-tree'], { encoding: 'utf8' }).stdout;
    return tree.split('\n').filter((l) => l.includes(`"${title}"`)).length;
  };
  const children = () => spawnSync('pgrep', ['-P', String(main.child.pid), '-x', 'skelda'], { encoding: 'utf8' })
    .stdout.trim().split('\n').filter(Boolean);
  const until = async (what, check) => {
    const deadline = Date.now() + 30000;
    while (!check()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${main.output().stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  try {
    assert.deepEqual(await bridgeCall(main.url, 'OpenMapWindow'), { id: 1, result: null });
    assert.deepEqual(await bridgeCall(main.url, 'OpenMapWindow'), { id: 1, result: null });
    await until('the map window', () => mapWindows() === 1);
    assert.equal(children().length, 1);
    assert.match(main.output().stderr, /\[INFO\] Opened party map window/);
    assert.match(main.output().stderr, /\[INFO\] Map window is already open/);
    assert.deepEqual(spawnSync('cat', [`/proc/${children()[0]}/cmdline`]).stdout.toString().split('\0').slice(1, 3),
      ['--map-window', '--remote-id=CD34']);
    // The child frames the overlay at the port the main process listens on.
    const environment = readFileSync(`/proc/${children()[0]}/environ`, 'utf8').split('\0');
    assert.ok(environment.includes(`SKELDA_OVERLAY_PORT=${new URL(main.overlay).port}`));

    const { code } = await main.stop();
    assert.equal(code, 0);
    await until('the map window to go', () => mapWindows() === 0);
  } finally {
    if (main.child.exitCode === null) main.child.kill('SIGKILL');
    tmp.remove();
  }
});
