// A signed update of a real second build: the running build (with the test
// verification key) checks the HTTPS feed, downloads and verifies the
// archive, replaces its own executable, tells the page, and restarts into
// the new version, which answers the new GetVersion.
//
// Needs two builds: SKELDA_UPDATE_OLD_BIN (configured with
// -DSKELDA_UPDATE_PUBLIC_KEY=<the test key of lib/update_feed.js>) and SKELDA_UPDATE_NEW_BIN
// (configured with -DSKELDA_VERSION=$SKELDA_UPDATE_NEW_VERSION). scripts/test builds
// both; without them the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, chmodSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, openBridge, startSkelda, tempDir } from '../lib/skelda.js';
import { startWindow, startXvfb } from '../lib/window.js';
import { waitFor } from '../lib/remote_control.js';
import { startUpdateFeed, zipOne } from '../lib/update_feed.js';

const oldBin = process.env.SKELDA_UPDATE_OLD_BIN;
const newBin = process.env.SKELDA_UPDATE_NEW_BIN;
const newVersion = process.env.SKELDA_UPDATE_NEW_VERSION;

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
  let feed;
  let program;
  try {
    feed = await startUpdateFeed(tmp.dir);
    // Without its debug information: a release archive holds at most 128 MiB.
    const shipped = path.join(tmp.dir, 'skelda-new');
    execFileSync('strip', ['--strip-debug', '-o', shipped, newBin]);
    const archive = zipOne('skelda', readFileSync(shipped));
    feed.publish({ version: newVersion, name: `Skelda-${newVersion}-Linux-x64.zip`, archive });

    mkdirSync(path.join(tmp.dir, 'bin'));
    program = path.join(tmp.dir, 'bin', 'skelda');
    copyFileSync(oldBin, program);
    chmodSync(program, 0o755);
    // The window shell's module of the running version lies beside it, as installed.
    copyFileSync(path.join(path.dirname(oldBin), 'skelda-gtk-shell.so'), path.join(tmp.dir, 'bin', 'skelda-gtk-shell.so'));
    writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({ remoteId: 'AB12', updateSettings: { enableAutoCheck: false, checkIntervalHours: 1, updateChannel: 'stable' } }));
    const app = await startSkelda({
      configDir: tmp.dir, program,
      env: { SKELDA_UPDATE_FEED_URL: feed.feedUrl, SSL_CERT_FILE: feed.certificate },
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
    await feed?.close();
    tmp.remove();
  }
});
