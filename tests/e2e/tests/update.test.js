// A signed update of a real second build: the running build (with the test
// verification key) checks the HTTPS feed, downloads and verifies the
// archive, replaces its own executable, tells the page, and restarts into
// the new version, which answers the new GetVersion.
//
// Needs two builds: SKELDA_UPDATE_OLD_BIN (configured with
// -DSKELDA_UPDATE_PUBLIC_KEY=<the test key below>) and SKELDA_UPDATE_NEW_BIN
// (configured with -DSKELDA_VERSION=$SKELDA_UPDATE_NEW_VERSION). scripts/test builds
// both; without them the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, chmodSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { createHash, createPrivateKey, sign } from 'node:crypto';
import https from 'node:https';
import path from 'node:path';
import { launchBrowser, openBridge, startSkelda, tempDir } from '../lib/skelda.js';
import { startWindow, startXvfb } from '../lib/window.js';
import { waitFor } from '../lib/remote_control.js';

// A key made for this test only; its public half is be9e3465…bc14.
export const TEST_UPDATE_PUBLIC_KEY = 'be9e3465c887fef494a07d12f0ae66a5323cfc06b46628983f45629a48fcbc14';
const TEST_UPDATE_PRIVATE_KEY = `-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIKlkJUQFdBoApxb9h6DPuf+uNaeUdtHLI83GJuAA353y
-----END PRIVATE KEY-----
`;

const oldBin = process.env.SKELDA_UPDATE_OLD_BIN;
const newBin = process.env.SKELDA_UPDATE_NEW_BIN;
const newVersion = process.env.SKELDA_UPDATE_NEW_VERSION;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP with one stored entry.
function zipOne(name, data) {
  const nameBytes = Buffer.from(name);
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x21, 12);
  local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
  local.writeUInt16LE(nameBytes.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
  central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(data.length, 24); central.writeUInt16LE(nameBytes.length, 28);
  central.writeUInt32LE(0o100755 * 65536, 38);
  const centralOffset = 30 + nameBytes.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(46 + nameBytes.length, 12); end.writeUInt32LE(centralOffset, 16);
  return Buffer.concat([local, nameBytes, data, central, nameBytes, end]);
}

function field(text) {
  const bytes = Buffer.from(text);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(bytes.length);
  return Buffer.concat([length, bytes]);
}

function signedFeed(release) {
  const payload = Buffer.concat([String(release.schema), release.product, release.version, release.publishedAt,
    release.assetUrl, release.sha256, String(release.assetSize), release.websiteRevision, release.releaseNotes].map(field));
  const signature = sign(null, payload, createPrivateKey(TEST_UPDATE_PRIVATE_KEY)).toString('base64');
  return JSON.stringify({ ...release, signature });
}

// Processes whose executable is exactly `program`.
function processesOf(program) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === program) found.push(Number(entry));
    } catch { /* gone or not ours */ }
  }
  return found;
}

test('a signed update replaces the executable and the restart runs the new version', { skip: !oldBin || !newBin || !newVersion }, async () => {
  const tmp = tempDir();
  const browser = await launchBrowser();
  let server;
  let program;
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(tmp.dir, 'site.key'), '-out', path.join(tmp.dir, 'site.pem'), '-days', '1',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    // Without its debug information: a release archive holds at most 128 MiB.
    const shipped = path.join(tmp.dir, 'skelda-new');
    execFileSync('strip', ['--strip-debug', '-o', shipped, newBin]);
    const archive = zipOne('skelda', readFileSync(shipped));
    const routes = {};
    server = https.createServer({ key: readFileSync(path.join(tmp.dir, 'site.key')), cert: readFileSync(path.join(tmp.dir, 'site.pem')) },
      (req, res) => {
        const body = routes[req.url];
        res.writeHead(body ? 200 : 404).end(body ?? 'not found');
      });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const origin = `https://127.0.0.1:${server.address().port}`;
    routes[`/downloads/Skelda-${newVersion}-Linux-x64.zip`] = archive;
    routes['/updates/latest.json'] = signedFeed({
      schema: 1, product: 'Skelda', version: newVersion, publishedAt: '2026-03-01T12:00:00Z',
      assetUrl: `${origin}/downloads/Skelda-${newVersion}-Linux-x64.zip`,
      sha256: createHash('sha256').update(archive).digest('hex'), assetSize: archive.length,
      websiteRevision: 'a'.repeat(64), releaseNotes: 'A newer build',
    });

    mkdirSync(path.join(tmp.dir, 'bin'));
    program = path.join(tmp.dir, 'bin', 'skelda');
    copyFileSync(oldBin, program);
    chmodSync(program, 0o755);
    // The window shell's module of the running version lies beside it, as installed.
    copyFileSync(path.join(path.dirname(oldBin), 'skelda-gtk-shell.so'), path.join(tmp.dir, 'bin', 'skelda-gtk-shell.so'));
    writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({ remoteId: 'AB12', updateSettings: { enableAutoCheck: false, checkIntervalHours: 1, updateChannel: 'stable' } }));
    const app = await startSkelda({
      configDir: tmp.dir, program,
      env: { SKELDA_UPDATE_FEED_URL: `${origin}/updates/latest.json`, SSL_CERT_FILE: path.join(tmp.dir, 'site.pem') },
    });
    const { page, call } = await openBridge(browser, app.url);
    const oldVersion = await call('GetVersion');
    assert.notEqual(oldVersion, newVersion);
    await page.evaluate(() => {
      window.updateEvents = [];
      for (const name of ['update:available', 'update:downloading', 'update:installing', 'update:ready']) {
        window.skelda.on(name, (data) => window.updateEvents.push([name, data]));
      }
    });

    const offered = await call('CheckForUpdates');
    assert.equal(offered.version, newVersion);
    assert.equal(await call('DownloadUpdate', newVersion), null);
    await waitFor(async () => (await page.evaluate(() => window.updateEvents.map(([n]) => n))).includes('update:ready'), 'update:ready');
    const events = await page.evaluate(() => window.updateEvents);
    assert.deepEqual(events.find(([n]) => n === 'update:ready')[1], { version: newVersion, needsRestart: true });
    assert.ok(readFileSync(program).equals(readFileSync(shipped)), 'the executable is the new build');
    assert.equal((await call('GetUpdateStatus')).downloadProgress, 100);

    // The restart: this process ends, the new build starts with the same arguments
    // and prints its own bridge line on the same output.
    const firstUrl = app.url;
    assert.equal(await call('RestartApplication'), null);
    await app.exited;
    let secondUrl;
    await waitFor(() => {
      const lines = [...app.output().stdout.matchAll(/^bridge: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-zA-Z]+)$/gm)].map((m) => m[1]);
      secondUrl = lines.find((u) => u !== firstUrl);
      return Boolean(secondUrl);
    }, 'the restarted build', 20000);
    const second = await openBridge(browser, secondUrl);
    assert.equal(await second.call('GetVersion'), newVersion);

    // The update replaced the executable only: asked for a window, the new version refuses the old
    // version's module (which binds to the executable's own symbols) and carries on without one.
    for (const pid of processesOf(program)) process.kill(pid, 'SIGTERM');
    await waitFor(() => processesOf(program).length === 0, 'the restarted build to end', 20000);
    const xvfb = await startXvfb();
    const win = startWindow({ display: xvfb.display, configDir: tmp.dir, script: '', program,
      args: ['-ui-listen', '127.0.0.1:0', '-config', path.join(tmp.dir, 'config.json')] });
    try {
      await win.waitFor('the bridge line without a window', ({ stdout }) => /^bridge: http:\/\/127\.0\.0\.1:\d+\//m.test(stdout));
      assert.match(win.output().stderr, new RegExp(`The window shell is from version ${oldVersion.replace(/\./g, '\\.')}, not ${newVersion.replace(/\./g, '\\.')}; reinstall Skelda`));
      win.child.kill('SIGTERM');
      assert.equal((await win.exited).code, 0);
    } finally {
      if (win.child.exitCode === null) win.child.kill('SIGKILL');
      await xvfb.stop();
    }
  } finally {
    if (program) for (const pid of processesOf(program)) process.kill(pid, 'SIGTERM');
    await browser.close();
    if (server) server.close();
    tmp.remove();
  }
});
