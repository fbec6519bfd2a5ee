// The bound methods a page calls all the time keep answering: a very short
// TarkovTracker token, and a start that waits on a web map service that never answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser, openBridge } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Rejects when `promise` has not settled within `ms`.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} gave no answer`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test('a one-letter tracker token saves and leaves the log readable', async () => {
  const tmp = tempDir();
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { call } = await openBridge(browser, app.url);
    const config = await call('GetConfig');
    assert.equal(await within(5000, call('SaveConfig', { ...config, tarkovTrackerToken: 'e' }), 'SaveConfig'), null);
    await within(5000, call('Info', 'the token e is hidden'), 'Info');
    const messages = (await within(5000, call('GetLogs'), 'GetLogs')).map((e) => e.message);
    assert.ok(messages.includes('Configuration saved successfully'));
    assert.ok(messages.includes('the token [redacted] is hidden'));
    assert.equal((await call('GetConfig')).tarkovTrackerToken, 'e');
  } finally {
    await app.stop();
    tmp.remove();
  }
});

test('status and settings answer while a start waits on a silent web map service', async () => {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'E2E2', screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'),
  }));
  // Accepts TCP connections and never answers the WebSocket upgrade.
  const held = [];
  const silent = net.createServer((socket) => held.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const app = await startSkelda({
    configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: `ws://127.0.0.1:${silent.address().port}/` },
  });
  try {
    const { call } = await openBridge(browser, app.url);
    const start = call('StartIntegration').then(() => 'started', (e) => e.message);
    await waitFor(() => held.length === 1, 'the upgrade request');
    for (let i = 0; i < 3; i += 1) {
      const status = await within(2000, call('GetStatus'), 'GetStatus');
      assert.equal(status.isRunning, false);
      await within(2000, call('GetConfig'), 'GetConfig');
      assert.equal(await within(2000, call('IsRunning'), 'IsRunning'), false);
    }
    assert.equal(await within(5000, call('StopIntegration'), 'StopIntegration'), null);
    assert.match(await within(5000, start, 'StartIntegration'), /integration start was cancelled/);
    assert.equal((await call('GetStatus')).isRunning, false);
  } finally {
    await app.stop();
    held.forEach((s) => s.destroy());
    await new Promise((resolve) => silent.close(resolve));
    tmp.remove();
  }
});
