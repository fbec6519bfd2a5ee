// A signed Windows update under Wine: Skelda.exe (built with the test verification key) finds
// Skelda-<v>-Windows-x64.zip at the feed stand-in, verifies it, replaces itself (the running file
// moved aside as Skelda.exe.old), and the restart script, run by Wine's cmd, starts the new version,
// which answers the new GetVersion. A download that does not match the signed digest is refused and
// leaves Skelda.exe as it was. The program folder has a space and a non-ASCII letter in its name,
// as under a profile like C:\Users\Jürgen.
//
// Needs two builds: SKELDA_UPDATE_OLD_EXE (configured with the test key of lib/update_feed.js) and
// SKELDA_UPDATE_NEW_EXE (configured with -DSKELDA_VERSION=$SKELDA_UPDATE_NEW_VERSION); scripts/test
// builds both. Without them the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { openBridgeSocket, startSkelda, tempDir, windowsPath } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { startUpdateFeed, zipOne } from '../lib/update_feed.js';

const oldExe = process.env.SKELDA_UPDATE_OLD_EXE;
const newExe = process.env.SKELDA_UPDATE_NEW_EXE;
const newVersion = process.env.SKELDA_UPDATE_NEW_VERSION;
const skip = !oldExe || !newExe || !newVersion;

// A port free on the loopback now, for the overlay of both versions: the restarted build keeps
// the environment, so its overlay answers on the same address.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The web map site's stand-in answers each page with the X-Halden-Version header the overlay sent
// upstream: the version of the build that runs the overlay. (The restarted build's standard output
// is not the test's under Wine, so its bridge line cannot be read.)
async function startVersionEcho() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' }).end(req.headers['x-halden-version'] ?? '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The version of the build whose overlay listens on `port`, or null while none does.
async function overlayVersion(port) {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/version-probe`);
    return response.ok ? await response.text() : null;
  } catch {
    return null;
  }
}

// Installs the old build in a folder of its own and starts it against the feed.
async function startOldBuild(tmp, feed, env = {}) {
  const folder = path.join(tmp.dir, 'Programme ü', 'Skelda');
  mkdirSync(folder, { recursive: true });
  const program = path.join(folder, 'Skelda.exe');
  copyFileSync(oldExe, program);
  const configDir = path.join(tmp.dir, 'Daten ü 100%PATH%');
  mkdirSync(configDir);
  writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    remoteId: 'WUP1', updateSettings: { enableAutoCheck: false, checkIntervalHours: 1, updateChannel: 'stable' },
  }));
  const app = await startSkelda({
    configDir, program,
    env: { SKELDA_UPDATE_FEED_URL: feed.feedUrl, SSL_CERT_FILE: windowsPath(feed.certificate), ...env },
  });
  return { app, program };
}

const archiveName = () => `Skelda-${newVersion}-Windows-x64.zip`;

test('a signed Windows update replaces Skelda.exe and cmd restarts it as the new version', { skip }, async () => {
  const tmp = tempDir();
  const feed = await startUpdateFeed(tmp.dir);
  const site = await startVersionEcho();
  const overlayPort = await freePort();
  let app;
  try {
    const archive = zipOne('Skelda.exe', readFileSync(newExe));
    feed.publish({ version: newVersion, name: archiveName(), archive });
    let program;
    ({ app, program } = await startOldBuild(tmp, feed, { SKELDA_OVERLAY_PORT: String(overlayPort), SKELDA_WEBMAP_SITE_URL: site.url }));
    const bridge = await openBridgeSocket(app.url, ['update:ready']);
    const oldVersion = await bridge.call('GetVersion');
    assert.notEqual(oldVersion, newVersion);
    assert.equal(await overlayVersion(overlayPort), oldVersion);

    assert.equal((await bridge.call('CheckForUpdates')).version, newVersion);
    assert.equal(await bridge.call('DownloadUpdate', newVersion), null);
    await waitFor(() => bridge.events('update:ready').length === 1, 'update:ready');
    assert.deepEqual(bridge.events('update:ready')[0], { version: newVersion, needsRestart: true });
    assert.ok(readFileSync(program).equals(readFileSync(newExe)), 'Skelda.exe is the new build');
    assert.ok(readFileSync(`${program}.old`).equals(readFileSync(oldExe)), 'the running build was moved aside');
    assert.ok(!existsSync(`${program}.new`), 'no .new file is left');

    // The restart: this process ends; the script waits for that, then starts Skelda.exe again
    // with the same arguments (the configuration in a folder named with "ü" and "%PATH%") and
    // environment, so the new version's overlay answers on the same port.
    assert.equal(await bridge.call('RestartApplication'), null);
    await app.exited;
    await waitFor(async () => (await overlayVersion(overlayPort)) === newVersion, 'the new version to answer', 90000);
  } finally {
    await app?.stop();
    // The restarted build is not a child of this test: Wine ends it with the prefix's server.
    spawnSync('wineserver', ['-k'], { env: process.env, timeout: 60000 });
    await site.close();
    await feed.close();
    tmp.remove();
  }
});

test('a Windows update whose download does not match the signed digest is refused', { skip }, async () => {
  const tmp = tempDir();
  const feed = await startUpdateFeed(tmp.dir);
  let app;
  try {
    const archive = zipOne('Skelda.exe', readFileSync(newExe));
    feed.publish({ version: newVersion, name: archiveName(), archive });
    const tampered = Buffer.from(archive);
    tampered[tampered.length >> 1] ^= 0xff;  // one byte inside the executable, the size unchanged
    feed.serve(archiveName(), tampered);
    let program;
    ({ app, program } = await startOldBuild(tmp, feed));
    const bridge = await openBridgeSocket(app.url, ['update:ready']);
    await assert.rejects(bridge.call('DownloadUpdate', newVersion), /update download checksum mismatch/);
    assert.ok(readFileSync(program).equals(readFileSync(oldExe)), 'Skelda.exe is left as it was');
    assert.ok(!existsSync(`${program}.new`) && !existsSync(`${program}.old`), 'no .new or .old file');
    assert.deepEqual(bridge.events('update:ready'), []);
    assert.match((await bridge.call('GetUpdateStatus')).error, /update download checksum mismatch/);
    await bridge.close();
  } finally {
    await app?.stop();
    await feed.close();
    tmp.remove();
  }
});
