// The game's own logs steer the web map and quest completions reach TarkovTracker, end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser, openBridge } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';
import { startTracker } from '../lib/tracker.js';

const fixtures = path.resolve('../fixtures/gamelogs');
const session = 'log_2025.01.05_20-15-33_0.16.0.2.34510';
const live = (name) => readFileSync(path.join(fixtures, 'live', name));

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('a raid in the logs moves the map, beats the file name, and a completed quest is sent once', async () => {
  const tmp = tempDir();
  const logs = path.join(tmp.dir, 'Logs');
  cpSync(path.join(fixtures, 'Logs'), logs, { recursive: true });
  const sessionFile = (kind) => path.join(logs, session, `2025.01.05_20-15-33_0.16.0.2.34510 ${kind}_000.log`);
  const shots = path.join(tmp.dir, 'factory');
  mkdirSync(shots);
  const token = 'tt-secret-token-7';
  const tracker = await startTracker(token);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'LOG1', screenshotDir: shots, logsDir: logs, positionUpdateThrottleMs: 0,
    monitorOptions: { debounceTimeMs: 50 }, enableQuestTracking: true,
    tarkovTrackerUrl: tracker.url, tarkovTrackerToken: token,
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url }, ownBinary: true });
  try {
    const { page, call } = await openBridge(browser, app.url);
    await page.evaluate(() => {
      window.maps = [];
      window.skelda.on('integration:mapDetected', (m) => window.maps.push(m));
    });
    assert.equal(await call('StartIntegration'), null);
    const commands = () => remote.messages.map((m) => JSON.parse(m).data);

    appendFileSync(sessionFile('application'), live('raid_customs_online.log'));
    await waitFor(() => commands().some((c) => c.type === 'map' && c.value === 'customs'), 'the map from the logs', 15000);
    await waitFor(() => page.evaluate(() => window.maps.includes('customs')), 'mapDetected on the page');

    writeFileSync(path.join(shots, '2024-05-01[13-45]_1.00, 2.00, 3.00_0.0, 0.0, 0.0, 1.0 (0).png'), 'png');
    await waitFor(() => commands().some((c) => c.type === 'playerPosition'), 'the position');
    assert.equal(commands().find((c) => c.type === 'playerPosition').map, 'customs');

    appendFileSync(sessionFile('notifications'), live('quest_completed.log'));
    await waitFor(() => tracker.requests.some((r) => r.url.startsWith('/api/v2/progress/task/')), 'the quest update', 15000);
    const updates = tracker.requests.filter((r) => r.url.startsWith('/api/v2/progress/task/'));
    assert.equal(updates.length, 1);
    assert.deepEqual(updates[0], { method: 'POST', url: '/api/v2/progress/task/5967530a86f77462ba22226b',
      authorization: `Bearer ${token}`, body: '{"state":"completed"}' });

    appendFileSync(sessionFile('application'), live('raid_end_selectprofile.log'));
    await waitFor(async () => (await call('GetStatus')).currentNormalizedMap === '', 'the raid end', 15000);
    writeFileSync(path.join(shots, '2024-05-01[13-46]_4.00, 5.00, 6.00_0.0, 0.0, 0.0, 1.0 (1).png'), 'png');
    await waitFor(() => commands().filter((c) => c.type === 'playerPosition').length === 2, 'the second position');
    assert.equal(commands().filter((c) => c.type === 'playerPosition')[1].map, 'factory');

    const logs = JSON.stringify(await call('GetLogs'));
    assert.ok(!logs.includes(token));
    const recorded = JSON.parse(readFileSync(path.join(tmp.dir, 'bin', 'processed_quests.json'), 'utf8'));
    assert.deepEqual(Object.keys(recorded), ['5967530a86f77462ba22226b_completed']);
  } finally {
    await app.stop();
    assert.ok(!app.output().stderr.includes('tt-secret-token-7'));
    await remote.close();
    tracker.close();
    tmp.remove();
  }
});

test('scene-preset lines alone move the web map to each of the eleven maps', async () => {
  const tmp = tempDir();
  const logs = path.join(tmp.dir, 'Logs');
  cpSync(path.join(fixtures, 'Logs'), logs, { recursive: true });
  const application = path.join(logs, session, '2025.01.05_20-15-33_0.16.0.2.34510 application_000.log');
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'LOG2', screenshotDir: shots, logsDir: logs,
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url }, ownBinary: true });
  try {
    const { call } = await openBridge(browser, app.url);
    assert.equal(await call('StartIntegration'), null);
    const sceneLog = live('scene_presets_eleven_maps.log');
    assert.ok(!sceneLog.toString().includes('TRACE-NetworkGameCreate'));
    appendFileSync(application, sceneLog);

    const eleven = ['customs', 'factory', 'woods', 'shoreline', 'interchange', 'reserve', 'lighthouse',
      'streets-of-tarkov', 'the-lab', 'the-labyrinth', 'ground-zero'];
    const mapCommands = () => remote.messages.map((m) => JSON.parse(m).data).filter((c) => c.type === 'map')
      .map((c) => c.value);
    await waitFor(() => mapCommands().length >= eleven.length, 'a map command per scene-preset line', 15000);
    assert.deepEqual(mapCommands(), eleven, 'the maps in the order of their lines');
    const logText = JSON.stringify(await call('GetLogs'));
    assert.ok(!logText.includes('Unknown map in scene preset'), 'no scene is unknown');
  } finally {
    await app.stop();
    await remote.close();
    tmp.remove();
  }
});
