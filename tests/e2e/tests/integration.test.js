// A screenshot written by the game moves the marker on the web map, end to end through the bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser, openBridge } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('a game screenshot becomes one playerPosition command and is deleted', async () => {
  const tmp = tempDir();
  // The folder's name gives the map when the game's logs do not.
  const shots = path.join(tmp.dir, 'customs');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'E2E1', screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'),
    monitorOptions: { debounceTimeMs: 100 },
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url } });
  try {
    const { page, call } = await openBridge(browser, app.url);
    await page.evaluate(() => {
      window.processed = [];
      window.skelda.on('integration:screenshotProcessed', (r) => window.processed.push(r));
    });
    await assert.rejects(call('SetManualMapOverride', 'woods'), /integration is not running/);
    assert.equal(await call('StartIntegration'), null);
    await assert.rejects(call('StartIntegration'), /integration is already running/);
    assert.equal(remote.handshakes.length, 1);
    assert.deepEqual(remote.handshakes[0], { url: '/?sessionid=E2E1-tm', origin: 'Halden', userAgent: 'Halden/0.1.7' });
    await waitFor(async () => (await call('GetStatus')).connected === true, 'the link to connect');

    const name = '2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png';
    writeFileSync(path.join(shots, name), 'png bytes');
    await waitFor(() => page.evaluate(() => window.processed.length === 1), 'screenshotProcessed on the page');
    await waitFor(() => !existsSync(path.join(shots, name)), 'the screenshot to be deleted');
    await new Promise((r) => setTimeout(r, 300));  // anything sent twice would arrive by now
    assert.equal(remote.messages.length, 1);
    assert.ok(remote.messages[0].endsWith('}\n'));
    const command = JSON.parse(remote.messages[0]);
    assert.deepEqual(Object.keys(command), ['sessionID', 'type', 'data']);
    assert.deepEqual(Object.keys(command.data), ['type', 'map', 'position', 'rotation']);
    assert.deepEqual({ ...command, data: { ...command.data, rotation: 0 } },
      { sessionID: 'E2E1', type: 'command', data: { type: 'playerPosition', map: 'customs', position: { x: 120.5, y: 4.25, z: -310.75 }, rotation: 0 } });
    assert.ok(Math.abs(command.data.rotation - 90.0005) < 0.001);

    const result = await page.evaluate(() => window.processed[0]);
    assert.equal(result.success, true);
    assert.equal(result.positionData.map, 'customs');
    assert.equal(result.positionData.source, 'tarkovmonitor');
    assert.equal(result.fileInfo.filepath, path.join(shots, name));

    assert.equal(await call('SetManualMapOverride', 'BIGMAP'), null);
    await waitFor(() => remote.messages.length === 2, 'the map command');
    assert.equal(remote.messages[1], '{"sessionID":"E2E1","type":"command","data":{"type":"map","value":"customs"}}\n');
    const status = await call('GetStatus');
    assert.equal(status.isRunning, true);
    assert.equal(status.manualMapOverride, 'customs');
    assert.equal(status.availableMaps.length, 22);

    assert.equal(await call('StopIntegration'), null);
    await assert.rejects(call('StopIntegration'), /integration is not running/);
    assert.equal((await call('GetStatus')).connected, false);
  } finally {
    await app.stop();
    await remote.close();
    tmp.remove();
  }
});
