// Runs the real skelda desktop window under a private Xvfb display and watches
// it from outside (X window properties, screen captures) and from inside (a
// page script whose console lines the window writes to standard output).
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { binary } from './skelda.js';
import { shotsDir } from './ui.js';

// Starts Xvfb on a free display number; resolves to { display, stop }.
export async function startXvfb({ width = 1600, height = 1000 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  xvfb.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 60000);
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(`:${text.trim()}`); }
    });
    xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited ${code}: ${stderr}`)); });
  });
  const exited = new Promise((resolve) => xvfb.on('exit', resolve));
  return { display, stop: async () => { xvfb.kill('SIGTERM'); await exited; } };
}

// Starts the openbox window manager on `display` (it honours always-on-top) and resolves once it
// manages the screen; resolves to { stop }.
export async function startWindowManager(display, home) {
  let stderr = '';
  const wm = spawn('openbox', ['--sm-disable'], { env: { PATH: process.env.PATH, HOME: home, DISPLAY: display },
    stdio: ['ignore', 'ignore', 'pipe'] });
  wm.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => wm.on('exit', resolve));
  // A first start on a cold, busy machine can take many seconds; it returns as soon as openbox is up.
  const deadline = Date.now() + 60000;
  for (;;) {
    const root = spawnSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
    if (/window id # 0x/.test(root.stdout)) break;
    if (wm.exitCode !== null || Date.now() > deadline) {
      throw new Error(`openbox did not start (exit code ${wm.exitCode}): ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { stop: async () => { wm.kill('SIGTERM'); await exited; } };
}

// The window manager's state atoms of a window (_NET_WM_STATE_ABOVE ...).
export function windowStates(display, windowId) {
  const prop = spawnSync('xprop', ['-display', display, '-id', windowId, '_NET_WM_STATE'], { encoding: 'utf8' });
  return prop.stdout.includes('=') ? prop.stdout.split('=')[1].split(',').map((s) => s.trim()) : [];
}

// Lines the page script logs as "skelda-window-test <json>" (WebKit writes the console to either stream), parsed.
function pageReports(output) {
  const reports = [];
  for (const m of output.matchAll(/skelda-window-test (\{.*\})\s*$/gm)) reports.push(JSON.parse(m[1]));
  return reports;
}

// Starts a window program (skelda by default) on `display` with the page script `script`.
export function startWindow({ display, configDir, script, program = binary, args = null, env = {} }) {
  const scriptFile = path.join(configDir, 'page-script.js');
  writeFileSync(scriptFile, script);
  const startedAt = Date.now();
  const child = spawn(program, args ?? ['-ui-listen', '127.0.0.1:0', '-config', path.join(configDir, 'config.json')], {
    env: {
      PATH: process.env.PATH, HOME: configDir, TZ: 'UTC', DISPLAY: display,
      // Xvfb has no GPU: WebKit draws into the window itself, so screen captures see the page.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      SKELDA_WINDOW_SCRIPT: scriptFile, ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const found = w.test({ stdout, stderr, reports: pageReports(`${stdout}\n${stderr}`) });
      if (found) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(found); }
    }
  };
  child.stdout.on('data', (d) => { stdout += d; check(); });
  child.stderr.on('data', (d) => { stderr += d; check(); });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    for (const w of waiters.splice(0)) { clearTimeout(w.timer); w.reject(new Error(`exited ${code} before: ${w.what}\nstdout:\n${stdout}\nstderr:\n${stderr}`)); }
    resolve({ code, signal });
  }));
  return {
    child,
    startedAt,
    exited,
    output: () => ({ stdout, stderr, reports: pageReports(`${stdout}\n${stderr}`) }),
    // Resolves with test()'s first truthy answer over the output so far.
    waitFor(what, test, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const w = { what, test, resolve, reject };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`timed out waiting for ${what}\nstdout:\n${stdout}\nstderr:\n${stderr}`));
        }, timeoutMs);
        waiters.push(w);
        check();
      });
    },
  };
}

// The X window named `name`: { id, width, height, x, y }, or null.
export function findWindow(display, name) {
  const info = spawnSync('xwininfo', ['-display', display, '-name', name], { encoding: 'utf8' });
  if (info.status !== 0) return null;
  const num = (label) => Number(info.stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    id: info.stdout.match(/Window id: (0x[0-9a-f]+)/)[1],
    width: num('Width'), height: num('Height'), x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
  };
}

// Saves a PNG of the window and answers its path.
export function captureWindow(display, windowId, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, name);
  const shot = spawnSync('import', ['-display', display, '-window', windowId, file], { encoding: 'utf8' });
  if (shot.status !== 0) throw new Error(`import failed: ${shot.stderr}`);
  return file;
}

// Resident memory of a process and all its descendants (the web view runs in child processes), in KiB.
export function treeRssKiB(pid) {
  const ps = spawnSync('ps', ['-e', '-o', 'pid=,ppid=,rss='], { encoding: 'utf8' });
  const rows = ps.stdout.trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number));
  const children = new Map();
  for (const [p, pp] of rows) children.set(pp, [...(children.get(pp) || []), p]);
  const rss = new Map(rows.map(([p, , r]) => [p, r]));
  let total = 0;
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    total += rss.get(p) || 0;
    stack.push(...(children.get(p) || []));
  }
  return total;
}

// The start of a page script that talks to the backend through the window's own transport
// (script messages out, __skeldaReceive in): `report(m)` prints a line that startWindow's
// waitFor reads, `call(method, args)` makes a bound call and resolves with its envelope.
// `onEnvelope` (the text of a function) sees every envelope that answers no `call`, before the
// page's own receiver, which the page may install later and which keeps getting every envelope.
export const pageBridge = (onEnvelope = '() => {}') => String.raw`
  const report = (m) => console.log('skelda-window-test ' + JSON.stringify(m));
  const pending = new Map();
  let nextId = 1e9;
  let pageReceive = window.__skeldaReceive;
  const onEnvelope = ${onEnvelope};
  const receive = (envelope) => {
    if (envelope && pending.has(envelope.id)) {
      pending.get(envelope.id)(envelope);
      pending.delete(envelope.id);
      return;
    }
    onEnvelope(envelope);
    if (typeof pageReceive === 'function') pageReceive(envelope);
  };
  Object.defineProperty(window, '__skeldaReceive', { configurable: true, get: () => receive, set: (f) => { pageReceive = f; } });
  const call = (method, args) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    window.webkit.messageHandlers.skelda.postMessage(JSON.stringify({ id, method, args }));
  });
`;

// The page script: reports the first paint, makes a bound call and watches for an event.
export const probeScript = String.raw`
(() => {
${pageBridge(String.raw`(envelope) => {
    if (envelope && envelope.event === 'log:added' && String(envelope.data && envelope.data.message).startsWith('window-test ')) {
      report({ event: envelope.event, message: envelope.data.message });
    }
  }`)}
  const paint = () => {
    const entries = performance.getEntriesByType('paint');
    if (entries.length === 0) { requestAnimationFrame(() => setTimeout(paint, 0)); return; }
    report({ paint: Object.fromEntries(entries.map((e) => [e.name, e.startTime])), timeOrigin: performance.timeOrigin,
      location: location.href, title: document.title, bodyText: document.body ? document.body.innerText.length : 0 });
  };
  paint();
  // Settled: a heading is in the page, the page has not changed for half a second (its first answers
  // are in) and no finite animation or transition is still running, so a capture shows the page as
  // the user sees it, not a frame of its fade-in or of the moment before its data arrived.
  let changedAt = performance.now();
  new MutationObserver(() => { changedAt = performance.now(); })
    .observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  const settled = () => {
    const heading = document.querySelector('h1');
    const moving = document.getAnimations().some((a) => a.playState === 'running'
      && a.effect && a.effect.getComputedTiming().iterations !== Infinity);
    if (heading && !moving && performance.now() - changedAt >= 500) report({ settled: heading.textContent });
    else setTimeout(settled, 50);
  };
  settled();
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.skelda) return;
  call('GetVersion', []).then((reply) => report({ call: 'GetVersion', reply }));
  call('NoSuchMethod', []).then((reply) => report({ call: 'NoSuchMethod', reply }));
  call('Info', ['window-test event from the page']).then((reply) => report({ call: 'Info', reply }));
  call('ClipboardSetText', ['Skelda — clipboard ✓'])
    .then(() => call('ClipboardGetText', []))
    .then((reply) => report({ call: 'ClipboardGetText', reply }));
})();
`;
