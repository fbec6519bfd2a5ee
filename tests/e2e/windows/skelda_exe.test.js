// Skelda.exe under Wine, driven by the same harness as the Linux build: the bridge line, settings
// saved and read back, a screenshot (named as the game names it, in a folder with spaces and
// non-ASCII letters on another drive letter) reaching the web-map stand-in and deleted, and the
// overlay's tactical map page. SKELDA_BIN names build/windows/Skelda.exe.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { binary, bridgeCall, startSkelda, tempDir, underWine, windowsPath } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';

assert.ok(underWine(binary), `SKELDA_BIN must name Skelda.exe, not ${binary}`);

// Maps a free drive letter of the Wine prefix to `folder`; answers the letter and a remover.
function mapDrive(folder) {
  const devices = path.join(process.env.WINEPREFIX ?? path.join(process.env.HOME, '.wine'), 'dosdevices');
  for (const letter of 'defghijklmnopqrstuvwxy') {
    const link = path.join(devices, `${letter}:`);
    if (existsSync(link)) continue;
    symlinkSync(folder, link);
    return { letter: letter.toUpperCase(), remove: () => rmSync(link, { force: true }) };
  }
  throw new Error('no free drive letter in the Wine prefix');
}

test('Skelda.exe prints its bridge line and keeps settings it was given', async () => {
  const tmp = tempDir();
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    assert.match(app.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-zA-Z]+$/);
    assert.equal((await bridgeCall(app.url, 'GetPlatform')).result, 'windows');
    const config = (await bridgeCall(app.url, 'GetConfig')).result;
    assert.match(config.remoteId, /^[A-Z0-9]{4}$/);
    const edited = { ...config, debugLogging: true, screenshotDir: 'C:\\Users\\Spieler\\Documents\\Escape from Tarkov\\Screenshots' };
    const saved = await bridgeCall(app.url, 'SaveConfig', [edited]);
    assert.equal(saved.error, undefined, JSON.stringify(saved));
    const onDisk = JSON.parse(readFileSync(path.join(tmp.dir, 'config.json'), 'utf8'));
    assert.equal(onDisk.debugLogging, true);
    assert.equal(onDisk.screenshotDir, edited.screenshotDir);
    assert.deepEqual((await bridgeCall(app.url, 'GetConfig')).result, onDisk);
  } finally {
    await app.stop();
    tmp.remove();
  }
});

test('a screenshot on another drive becomes one playerPosition command and is deleted', async () => {
  const tmp = tempDir();
  const drive = path.join(tmp.dir, 'drive');
  // The folder's name gives the map when the game's logs do not.
  const shots = path.join(drive, 'Tarkov Bilder ä', 'customs');
  mkdirSync(shots, { recursive: true });
  const mapped = mapDrive(drive);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'WIN1', screenshotDir: `${mapped.letter}:\\Tarkov Bilder ä\\customs`,
    logsDir: windowsPath(path.join(tmp.dir, 'nologs')), monitorOptions: { debounceTimeMs: 100 },
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url } });
  try {
    const started = await bridgeCall(app.url, 'StartIntegration');
    assert.equal(started.error, undefined, JSON.stringify(started));
    await waitFor(async () => (await bridgeCall(app.url, 'GetStatus')).result.connected === true, 'the link to connect');
    const name = '2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png';
    writeFileSync(path.join(shots, name), 'png bytes');
    await waitFor(() => remote.messages.length === 1, 'the playerPosition command', 30000);
    await waitFor(() => !existsSync(path.join(shots, name)), 'the screenshot to be deleted', 30000);
    const command = JSON.parse(remote.messages[0]);
    assert.deepEqual({ ...command, data: { ...command.data, rotation: 0 } },
      { sessionID: 'WIN1', type: 'command', data: { type: 'playerPosition', map: 'customs', position: { x: 120.5, y: 4.25, z: -310.75 }, rotation: 0 } });
  } finally {
    await app.stop();
    await remote.close();
    mapped.remove();
    tmp.remove();
  }
});

test('the overlay of Skelda.exe serves its tactical map page', async () => {
  const tmp = tempDir();
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    assert.match(app.overlay ?? '', /^http:\/\/127\.0\.0\.1:\d+\/$/, 'the overlay line');
    const response = await fetch(`${app.overlay}halden/map`);
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type') ?? '', /text\/html/);
    assert.match(await response.text(), /<html/i);
  } finally {
    await app.stop();
    tmp.remove();
  }
});
