// Starts the real skelda in headless mode and drives it through Chromium.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

export const binary = process.env.SKELDA_BIN || path.resolve('../../build/release/skelda');

// Skelda.exe runs under Wine (WINE names the loader, `wine` by default), in the Wine prefix of the
// test run, and sees the test's folders on Wine's Z: drive.
export const underWine = (program) => program.endsWith('.exe');
export const windowsPath = (unixPath) => `Z:${unixPath.replaceAll('/', '\\')}`;
function launch(program, args, env) {
  if (!underWine(program)) return spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  // Wine reads the names of the test's files in the locale's encoding: UTF-8, as Node writes them.
  const wineEnv = { WINEPREFIX: process.env.WINEPREFIX, WINEDEBUG: process.env.WINEDEBUG ?? '-all', LC_ALL: 'C.UTF-8',
    WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES ?? 'mscoree,mshtml=', DISPLAY: process.env.DISPLAY ?? '' };
  return spawn(process.env.WINE || 'wine', [program, ...args], { env: { ...wineEnv, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
}

export function tempDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'skelda-e2e-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs `skelda -headless` and resolves once it printed its bridge line. With
// `ownBinary` it runs a copy inside configDir, so files kept beside the
// executable (the record of sent quests) belong to this test alone; `program`
// names another executable to run; `headless: false` starts the desktop shell
// instead. The overlay server takes a free port unless `env` names one;
// `overlay` is its address ("http://127.0.0.1:PORT/").
export async function startSkelda({ configDir, env = {}, args = [], ownBinary = false, program: given, headless = true }) {
  let program = given ?? binary;
  if (ownBinary) {
    mkdirSync(path.join(configDir, 'bin'), { recursive: true });
    program = path.join(configDir, 'bin', path.basename(binary));
    copyFileSync(binary, program);
  }
  const config = path.join(configDir, 'config.json');
  const child = launch(program, [...(headless ? ['-headless'] : []), '-ui-listen', '127.0.0.1:0', '-config', underWine(program) ? windowsPath(config) : config, ...args],
    { PATH: process.env.PATH, HOME: configDir, TZ: 'UTC', SKELDA_OVERLAY_PORT: '0', ...env });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no bridge line; stderr:\n${stderr}`)), underWine(program) ? 90000 : 20000);
    child.stdout.on('data', (d) => {
      stdout += String(d).replaceAll('\r\n', '\n');  // Windows console lines end in CR LF
      const m = stdout.match(/^bridge: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-zA-Z]+)$/m);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`skelda exited ${code}; stderr:\n${stderr}`)); });
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const overlay = stdout.match(/^overlay: (http:\/\/127\.0\.0\.1:\d+\/)$/m)?.[1];
  return {
    url,
    overlay,
    child,
    exited,
    output: () => ({ stdout, stderr }),
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// `args` are further Chromium switches.
export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', ...args],
  });
}

// Opens the bridge page and answers a function that calls bound methods.
export async function openBridge(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.evaluate(() => window.skelda.ready);
  const call = (method, ...args) => page.evaluate(([m, a]) => window.skelda.call(m, ...a), [method, args]);
  return { page, call };
}

// An open WebSocket to the loopback bridge at `url` (the "bridge:" line).
async function connectBridge(url) {
  const u = new URL(url);
  const socket = new WebSocket(`ws://${u.host}/bridge?token=${u.searchParams.get('token')}`);
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  return socket;
}

// A bridge session without a browser: calls bound methods and records the named events, for
// tests that stand in for the page themselves (no interface logic answers on this session).
export async function openBridgeSocket(url, eventNames = []) {
  const socket = await connectBridge(url);
  const seen = Object.fromEntries(eventNames.map((name) => [name, []]));
  const pending = new Map();
  let nextId = 1;
  socket.on('message', (d) => {
    const envelope = JSON.parse(d);
    if (envelope.event !== undefined) {
      seen[envelope.event]?.push(envelope.data);
    } else if (pending.has(envelope.id)) {
      const { resolve, reject } = pending.get(envelope.id);
      pending.delete(envelope.id);
      if ('error' in envelope) reject(new Error(envelope.error)); else resolve(envelope.result);
    }
  });
  const call = (method, ...args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, args }));
  });
  const events = (name) => seen[name];
  const close = () => new Promise((resolve) => { socket.once('close', resolve); socket.close(); });
  return { call, events, close };
}

// Calls a bound method over the loopback bridge at `url` (the "bridge:" line) without a browser.
export async function bridgeCall(url, method, args = []) {
  const socket = await connectBridge(url);
  socket.send(JSON.stringify({ id: 1, method, args }));
  // Events (log:added ...) may come first; the answer carries the call's id.
  const reply = await new Promise((resolve) => socket.on('message', (d) => {
    const envelope = JSON.parse(d);
    if (envelope.id === 1) resolve(envelope);
  }));
  socket.close();
  return reply;
}
