// The first-run walkthrough in Chromium on a fresh data folder: every step, a restart halfway,
// the web map stand-in, a live screenshot, the tracker stand-in, and "Finish setup".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';
import { startTracker } from '../lib/tracker.js';
import { checkAndCapture, waitText } from '../lib/ui.js';

const shotName = (n) => `2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (${n}).png`;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A page of the wizard with clipboard access, and helpers that act on the current step.
async function openWizard(app) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 }, permissions: ['clipboard-read', 'clipboard-write'],
  });
  const page = await context.newPage();
  await page.goto(app.url);
  const title = page.locator('h1.step-title');
  const button = (name) => page.getByRole('button', { name, exact: true });
  const on = (text) => waitFor(async () => (await title.textContent().catch(() => '')) === text, `step "${text}"`);
  const step = page.locator('.wizard-card');
  const alert = page.locator('.wizard-error');
  return {
    page, title, button, on, step, alert,
    close: () => context.close(),
    // Pictures at both sizes, nothing wider than the window, and no control left without a name.
    async picture(name) {
      await checkAndCapture(page, `setup-${name}`);
      const wide = await page.evaluate(() => {
        const panel = document.querySelector('.wizard-panel');
        return panel ? panel.scrollWidth > panel.clientWidth : false;
      });
      assert.equal(wide, false, `${name}: the step panel scrolls sideways`);
    },
  };
}

const readConfig = (dir) => JSON.parse(readFileSync(path.join(dir, 'config.json'), 'utf8'));

test('a fresh install walks the wizard to a running Overview, resuming after a restart', async () => {
  const tmp = tempDir();
  // A screenshot folder with blanks and non-ASCII letters; its last name gives the map.
  const shots = path.join(tmp.dir, 'Tarkov Bilder ä', 'customs');
  mkdirSync(shots, { recursive: true });
  writeFileSync(path.join(shots, shotName(0)), 'png bytes');
  // A logs folder as the game leaves it after a first launch: one session folder, no raid yet.
  const logs = path.join(tmp.dir, 'Battlestate Games', 'EFT', 'Logs');
  mkdirSync(path.join(logs, 'log_2025.01.05_20-15-33_0.16.0.2.34510'), { recursive: true });
  // Links the wizard opens land in a file instead of a browser.
  const bin = path.join(tmp.dir, 'bin-stub');
  const opened = path.join(tmp.dir, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opened}"\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  const openedLinks = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []);
  const token = 'tt-wizard-token-42';
  const tracker = await startTracker(token);
  const remote = await startRemoteControl();
  const env = {
    SKELDA_WEBMAP_REMOTE_URL: remote.url, PATH: `${bin}:${process.env.PATH}`, TARKOV_TRACKER_URL: tracker.url,
  };
  let app = await startSkelda({ configDir: tmp.dir, env });
  let w = await openWizard(app);
  try {
    // The first start lands on the wizard; Enter on the welcome title runs the highlighted action.
    await waitFor(async () => (await w.title.textContent().catch(() => '')) === 'Welcome to Skelda', 'the welcome screen');
    assert.equal(new URL(w.page.url()).pathname, '/setup');
    await w.picture('00-welcome');
    await w.title.focus();
    await w.page.keyboard.press('Enter');

    await w.on('Before you begin');
    await waitText(w.page.getByTestId('step-counter'), 'Step 1 of 12');
    await w.picture('01-basics');
    await w.button('I’m ready').click();

    await w.on('Find your screenshot key');
    await w.picture('02-key');
    assert.equal(await w.button('Continue to the screenshot folder').isDisabled(), true);
    await w.page.getByLabel('I checked this binding in Tarkov.').check();
    await w.button('Continue to the screenshot folder').click();

    await w.on('Find your screenshot folder');
    // No usual folder exists in this home: the failure is an alert and the step stays.
    await w.button('Find screenshot folder').click();
    await waitText(w.alert, 'no existing Tarkov screenshot folder was found');
    await w.on('Find your screenshot folder');
    await w.page.getByLabel('Screenshot folder').fill(`  ${shots}  `);
    await w.button('Check this folder').click();
    await waitText(w.step, '✓ Folder is accessible');
    await waitText(w.step, '1 image files · 1 filenames with coordinates');
    assert.equal(await w.page.getByLabel('Screenshot folder').inputValue(), shots);
    await w.picture('03-screenshots');
    await w.button('Use this screenshot folder').click();

    // Logs skipped once: the map step, with logsDir emptied and the skip saved.
    await w.on('Find your game logs');
    await waitText(w.step, 'Folders · Optional');
    await w.picture('04-logs');
    await w.button('Skip — choose maps manually').click();
    await w.on('Open your map');
    let saved = readConfig(tmp.dir);
    assert.equal(saved.logsDir, '');
    assert.equal(saved.screenshotDir, shots);
    assert.deepEqual([saved.setupComplete, saved.autoConnect], [false, false]);
    assert.equal(saved.setupProgress.step, 'map');
    assert.equal(saved.setupProgress.logsSkipped, true);
    await w.button('← Back').click();
    await w.on('Find your game logs');
    assert.equal(readConfig(tmp.dir).setupProgress.step, 'logs');

    // Stopped at the logs step and started again: the wizard reopens there, the folder already checked.
    await w.close();
    await app.stop();
    app = await startSkelda({ configDir: tmp.dir, env });
    w = await openWizard(app);
    await w.on('Find your game logs');
    await waitText(w.page.getByTestId('step-counter'), 'Step 4 of 12');
    await w.button('← Back').click();
    await w.on('Find your screenshot folder');
    await waitText(w.step, '✓ Folder is accessible');
    await w.button('Use this screenshot folder').click();

    // Logs chosen this time.
    await w.on('Find your game logs');
    await w.page.getByLabel('Logs folder').fill(logs);
    await w.button('Check this folder').click();
    await waitText(w.step, '✓ Folder is accessible');
    await w.button('Use this logs folder').click();
    await w.on('Open your map');
    saved = readConfig(tmp.dir);
    assert.equal(saved.logsDir, logs);
    assert.equal(saved.setupProgress.logsSkipped, false);

    const remoteId = saved.remoteId;
    assert.match(remoteId, /^[A-Z0-9]{4}$/);
    await waitText(w.page.getByTestId('remote-id'), remoteId);
    assert.equal(await w.button('Continue to the connection check').isDisabled(), true);
    await w.picture('05-map');
    await w.button('Open Cartograph').click();
    await waitText(w.page.locator('.wizard-notice'), 'Map link opened with your Remote ID.');
    await waitFor(() => openedLinks().length === 1, 'the map link to open');
    const link = new URL(openedLinks()[0]);
    assert.equal(link.pathname, '/map/customs');
    assert.equal(link.searchParams.get('connection'), remoteId);
    await w.button('Continue to the connection check').click();

    await w.on('Connect position tracking');
    await waitText(w.page.getByTestId('connect-result'), 'Tracking has not started');
    await w.picture('06-connect');
    await w.button('Start tracking').click();
    await waitText(w.page.getByTestId('connect-result'), '✓ Connected to Cartograph');
    assert.equal(remote.handshakes.length, 1);
    // A screenshot taken before the live step is not the test's fresh position.
    writeFileSync(path.join(shots, shotName(1)), 'png bytes');
    await waitFor(() => remote.messages.some((m) => JSON.parse(m).data?.type === 'playerPosition'), 'the first position');
    await w.button('Continue to the screenshot test').click();

    await w.on('Test an in-game screenshot');
    await waitText(w.page.getByTestId('live-result'), 'Waiting for a new screenshot position');
    await waitText(w.step, 'If your map was not detected, select it');
    await w.page.getByLabel('If your map was not detected, select it').focus();
    await waitFor(async () => (await w.page.locator('#wizard-map option').count()) > 1, 'the map list');
    await w.page.getByLabel('If your map was not detected, select it').selectOption({ label: 'Customs' });
    await w.button('Use this map').click();
    await new Promise((r) => setTimeout(r, 1600));  // a poll on this step, and past the position throttle
    await waitText(w.page.getByTestId('live-result'), 'Waiting for a new screenshot position');
    assert.equal(await w.button('My marker is visible — continue').count(), 0);
    await w.picture('07-live');
    writeFileSync(path.join(shots, shotName(2)), 'png bytes');
    await waitText(w.page.getByTestId('live-result'), '✓ A fresh screenshot position was received', 'the fresh position');
    await waitText(w.page.getByTestId('live-result'), 'Position: X 120.5 · Z -310.8');
    await w.button('My marker is visible — continue').click();

    await w.on('Arrange your map window');
    await w.picture('08-window');
    await w.button('Continue').click();

    await w.on('Would you like squad sharing?');
    await w.picture('09-squad-choice');
    await w.button('Not now').click();

    await w.on('Would you like quest tracking?');
    await waitText(w.page.getByTestId('step-counter'), 'Step 10 of 12');
    assert.equal(readConfig(tmp.dir).setupProgress.squadChoice, 'no');
    await w.picture('10-quest-choice');
    await w.button('Set up quest tracking').click();

    // Choosing quests adds two steps.
    await w.on('Create a tracker token');
    await waitText(w.page.getByTestId('step-counter'), 'Step 11 of 14');
    await waitText(w.step, 'Write Progression');
    await w.picture('11-tracker-site');
    await w.button('Open TarkovTracker API settings ↗').click();
    await waitFor(() => openedLinks().length === 2, 'the tracker page to open');
    await w.button('I have copied my token').click();

    await w.on('Connect your quest tracker');
    await w.page.evaluate((t) => navigator.clipboard.writeText(t), `  ${token}\n`);
    await w.button('Paste token').click();
    await waitFor(async () => (await w.page.getByLabel('TarkovTracker API token').inputValue()) === token, 'the pasted token');
    await w.page.getByLabel('Game mode').selectOption('pve');
    await w.button('Validate token').click();
    await waitText(w.page.getByTestId('token-result'), '✓ Token validated');
    assert.ok(tracker.requests.some((r) => r.url === '/api/v2/token' && r.authorization === `Bearer ${token}`));
    await w.picture('12-tracker-token');
    await w.button('Enable quest tracking and continue').click();

    await w.on('Choose how Skelda starts');
    await w.picture('13-preferences');
    await w.button('Review my setup').click();

    await w.on('Review your setup');
    const review = w.page.getByTestId('review');
    for (const text of ['Accessible', 'Connected', 'Verified this session', 'Off', 'Token validated', 'On']) {
      await waitText(review, text);
    }
    await w.picture('14-complete');
    // The screenshot folder removed before finishing: the finish refuses and nothing advances.
    const moved = `${shots}-moved`;
    renameSync(shots, moved);
    await w.button('Finish setup').click();
    await waitText(w.alert, 'The screenshot folder is no longer available. Go back and select it again.');
    assert.equal(readConfig(tmp.dir).setupComplete, false);
    renameSync(moved, shots);
    await w.button('Finish setup').click();

    // The Overview, tracking running, the chosen values saved and no progress left.
    await waitFor(async () => new URL(w.page.url()).pathname === '/'
      && (await w.page.locator('h1').first().textContent().catch(() => '')) === 'Overview', 'the Overview', 15000);
    const status = await w.page.evaluate(() => window.skelda.call('GetStatus'));
    assert.equal(status.isRunning, true);
    saved = readConfig(tmp.dir);
    assert.equal('setupProgress' in saved, false);
    assert.deepEqual({
      setupComplete: saved.setupComplete, autoConnect: saved.autoConnect, screenshotDir: saved.screenshotDir,
      logsDir: saved.logsDir, enableQuestTracking: saved.enableQuestTracking, token: saved.tarkovTrackerToken,
      gameMode: saved.tarkovTrackerGameMode, remoteId: saved.remoteId,
    }, {
      setupComplete: true, autoConnect: true, screenshotDir: shots, logsDir: logs, enableQuestTracking: true,
      token, gameMode: 'pve', remoteId,
    });
  } catch (error) {
    // What the step showed when the walk stopped.
    const shown = await w.page.locator('.wizard-card').textContent().catch(() => '');
    error.message += `\nthe step showed: ${shown}\n${app.output().stderr.slice(-2000)}`;
    throw error;
  } finally {
    await w.close().catch(() => {});
    await app.stop();
    await remote.close();
    tracker.close();
    tmp.remove();
  }
});

test('with the web map unreachable the offline path finishes with tracking deferred', async () => {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  const remote = await startRemoteControl();
  const unreachable = remote.url;
  await remote.close();  // nothing answers on its port any more
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'OFF1', screenshotDir: shots, logsDir: '', setupComplete: false,
    setupProgress: { step: 'connect', screenshotKey: 'F12', logsSkipped: true, liveTestDeferred: false, squadChoice: '', questChoice: '', autoStart: true, startNow: true },
  }));
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: unreachable } });
  const w = await openWizard(app);
  try {
    await w.on('Connect position tracking');
    await w.button('Start tracking').click();
    await waitFor(async () => {
      const text = await w.step.textContent();
      return text.includes('Tracking started · waiting for connection') || text.includes('Tracking has not started');
    }, 'the start to settle');
    assert.equal(await w.button('Continue to the screenshot test').count(), 0);
    await w.button('Finish configuring offline for now').click();
    await w.on('Test an in-game screenshot');
    assert.equal(readConfig(tmp.dir).setupProgress.liveTestDeferred, true);
    await w.button('I’ll test in my next raid').click();
    await w.on('Arrange your map window');
    await w.button('Continue').click();
    await w.on('Would you like squad sharing?');
    await w.button('Not now').click();
    await w.on('Would you like quest tracking?');
    await w.button('Not now').click();
    await w.on('Choose how Skelda starts');
    assert.equal(await w.page.getByLabel('Start or keep tracking running when I finish.').isChecked(), false);
    await w.button('Review my setup').click();
    await w.on('Review your setup');
    for (const text of ['Skipped · select maps manually', 'Not connected · verify later', 'Pending your next raid',
      'the map marker has not been fully verified yet']) {
      await waitText(w.step, text);
    }
    await w.button('Finish setup').click();
    await waitFor(async () => new URL(w.page.url()).pathname === '/'
      && (await w.page.locator('h1').first().textContent().catch(() => '')) === 'Overview', 'the Overview', 15000);
    assert.equal((await w.page.evaluate(() => window.skelda.call('GetStatus'))).isRunning, false);
    const saved = readConfig(tmp.dir);
    assert.deepEqual([saved.setupComplete, saved.autoConnect, 'setupProgress' in saved], [true, true, false]);
  } finally {
    await w.close().catch(() => {});
    await app.stop();
    tmp.remove();
  }
});
