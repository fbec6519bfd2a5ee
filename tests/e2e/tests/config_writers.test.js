// Changing the configuration from several places at once loses nothing, and the
// configuration answers at once while an automatic start waits on a silent web map.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir, startSkelda, bridgeCall } from '../lib/skelda.js';

// Rejects when `promise` has not settled within `ms`.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} gave no answer`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function call(app, method, ...args) {
  const reply = await bridgeCall(app.url, method, args);
  if (reply.error) throw new Error(reply.error);
  return reply.result;
}

test('dismissals, captured remote IDs and saves from an older copy all survive', async () => {
  const tmp = tempDir();
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({ remoteId: 'AB12' }));
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const pageCopy = await call(app, 'GetConfig');
    const capture = async (id) => {
      const answer = await fetch(new URL('/halden/capture-id', app.overlay), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: app.overlay.replace(/\/$/, '') },
        body: JSON.stringify({ sessionId: id }),
      });
      assert.equal(answer.status, 200);
    };
    const writers = [
      (async () => { for (let i = 0; i < 8; i += 1) await call(app, 'DismissNotice', `notice-${i}`); })(),
      (async () => { for (const id of ['ZX90', 'ZX91', 'ZX92']) await capture(id); })(),
      (async () => {
        for (let i = 0; i < 8; i += 1) await call(app, 'SaveConfig', { ...pageCopy, positionUpdateThrottleMs: 200 + i });
      })(),
    ];
    await Promise.all(writers);

    const now = await call(app, 'GetConfig');
    assert.deepEqual([...now.dismissedNotices].sort(), Array.from({ length: 8 }, (_, i) => `notice-${i}`));
    assert.equal(now.remoteId, 'ZX92');
    assert.equal(now.positionUpdateThrottleMs, 207);
    assert.deepEqual(JSON.parse(readFileSync(path.join(tmp.dir, 'config.json'), 'utf8')), now);
  } finally {
    await app.stop();
    tmp.remove();
  }
});

test('the configuration answers at once while auto-connect waits on a silent web map', async () => {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'E2E3', screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'), autoConnect: true, setupComplete: true,
  }));
  // Accepts TCP connections and never answers the WebSocket upgrade.
  const held = [];
  const silent = net.createServer((socket) => held.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const started = Date.now();
  const app = await startSkelda({
    configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: `ws://127.0.0.1:${silent.address().port}/` },
  });
  try {
    assert.ok(Date.now() - started < 10000, 'the bridge is ready before the start gives up');
    assert.equal((await within(2000, call(app, 'GetConfig'), 'GetConfig')).remoteId, 'E2E3');
    assert.equal((await within(2000, call(app, 'GetStatus'), 'GetStatus')).isRunning, false);
    // Closing ends the start that still waits.
    const stopping = Date.now();
    const { code } = await within(10000, app.stop(), 'shutdown');
    assert.equal(code, 0);
    assert.ok(Date.now() - stopping < 10000);
  } finally {
    if (app.child.exitCode === null) await app.stop();
    held.forEach((s) => s.destroy());
    await new Promise((resolve) => silent.close(resolve));
    tmp.remove();
  }
});
