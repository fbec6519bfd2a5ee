// The headless application over the loopback bridge: configuration, log, security of the bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { binary, tempDir, startSkelda, launchBrowser, openBridge } from '../lib/skelda.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('first start writes config.json and serves it over the bridge', async () => {
  const tmp = tempDir();
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { call } = await openBridge(browser, app.url);
    const onDisk = JSON.parse(readFileSync(path.join(tmp.dir, 'config.json'), 'utf8'));
    assert.match(onDisk.remoteId, /^[A-Z0-9]{4}$/);
    assert.deepEqual(Object.keys(onDisk).slice(0, 3), ['remoteId', 'screenshotDir', 'logsDir']);
    assert.deepEqual(await call('GetConfig'), onDisk);

    const edited = { ...onDisk, displayNameIgnored: 1, debugLogging: true, tarkovTrackerToken: 'secret-token-42' };
    assert.equal(await call('SaveConfig', edited), null);
    const saved = JSON.parse(readFileSync(path.join(tmp.dir, 'config.json'), 'utf8'));
    assert.equal(saved.debugLogging, true);
    assert.equal('displayNameIgnored' in saved, false);
    assert.deepEqual(await call('GetConfig'), saved);

    await call('Warning', 'token is secret-token-42');
    const logs = await call('GetLogs');
    const messages = logs.map((e) => e.message);
    assert.ok(messages.includes('Application started'));
    assert.ok(messages.includes(`Generated Remote ID: ${onDisk.remoteId}`));
    assert.ok(!JSON.stringify(logs).includes('secret-token-42'));

    const exported = await call('ExportLogs');
    assert.match(exported, /logs\/morvane-\d{4}-\d{2}-\d{2}-\d{6}\.log$/);
    assert.equal(path.dirname(exported), path.join(tmp.dir, 'logs'));
    assert.match(readFileSync(exported, 'utf8'), /\] \[info\] Application started\n/);

    await assert.rejects(call('SaveConfig'), /configuration is required/);
    await assert.rejects(call('NoSuchMethod'), /unknown method: NoSuchMethod/);
    await assert.rejects(call('OpenURL', 7), /OpenURL: argument 1 must be a string/);
    assert.equal(await call('GetPlatform'), 'linux');
    assert.equal(await call('GetVersion'), '0.1.7');
  } finally {
    const { code } = await app.stop();
    assert.equal(code, 0);
    assert.ok(!app.output().stderr.includes('secret-token-42'));
    tmp.remove();
  }
});

test('a corrupt config.json is kept aside and the app starts on defaults', async () => {
  const tmp = tempDir();
  writeFileSync(path.join(tmp.dir, 'config.json'), '{"remoteId": "AB12",');
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { call } = await openBridge(browser, app.url);
    const kept = readdirSync(tmp.dir).filter((f) => f.startsWith('config.json.broken-'));
    assert.equal(kept.length, 1);
    assert.equal(readFileSync(path.join(tmp.dir, kept[0]), 'utf8'), '{"remoteId": "AB12",');
    const config = await call('GetConfig');
    assert.notEqual(config.remoteId, 'AB12');
    assert.equal(config.positionUpdateThrottleMs, 1000);
  } finally {
    await app.stop();
    tmp.remove();
  }
});

test('the bridge refuses clients without the token or from another origin', async () => {
  const tmp = tempDir();
  const app = await startSkelda({ configDir: tmp.dir });
  const foreign = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  try {
    const bridge = new URL(app.url);
    const token = bridge.searchParams.get('token');
    const page = await browser.newPage();
    const attempt = (wsUrl) => page.evaluate((u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.onopen = () => { ws.close(); resolve('open'); };
      ws.onerror = () => resolve('refused');
    }), wsUrl);

    await page.goto(`http://127.0.0.1:${bridge.port}/`);
    assert.equal(await attempt(`ws://127.0.0.1:${bridge.port}/bridge`), 'refused');
    assert.equal(await attempt(`ws://127.0.0.1:${bridge.port}/bridge?token=${token}x`), 'refused');
    assert.equal(await attempt(`ws://127.0.0.1:${bridge.port}/bridge?token=${token}`), 'open');

    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    assert.equal(await attempt(`ws://127.0.0.1:${bridge.port}/bridge?token=${token}`), 'refused');
  } finally {
    foreign.close();
    await app.stop();
    tmp.remove();
  }
});

test('an unknown flag prints the usage and exits 2', () => {
  const result = spawnSync(binary, ['-no-such-flag'], { encoding: 'utf8', env: { PATH: process.env.PATH } });
  assert.equal(result.status, 2);
  assert.match(result.stderr, /flag provided but not defined: -no-such-flag/);
  assert.match(result.stderr, /Usage of skelda:/);
  assert.equal(existsSync('config.json'), false);
});
