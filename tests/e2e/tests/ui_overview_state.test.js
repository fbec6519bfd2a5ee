// What the Overview says about the session must be true: no "Updated Never" before the first
// position, the "finish connecting" callout and a "Start tracking" that leads to the missing
// screenshot folder, and one connection state with the header when Skelda drops out of reach.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';
import { at, checkAndCapture, openPage, waitText, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('Overview: before the first position the panel invites a screenshot; with Skelda gone the page agrees with the header', async () => {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  writeConfig(tmp.dir, { remoteId: 'OV11', screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs') });
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url } });
  try {
    const { page } = await openPage(browser, app.url);
    await page.getByRole('button', { name: 'Start tracking' }).click();
    await waitText(page.getByTestId('live-label'), 'Map connected');
    await waitText(page.getByTestId('connection'), 'Map connected');
    // A running integration reports "Never" until its first position.
    const line = page.getByTestId('last-update');
    await waitText(line, 'Your first in-raid screenshot will appear here.');
    assert.doesNotMatch(await page.getByTestId('position-panel').textContent(), /Updated/);
    await checkAndCapture(page, 'overview-waiting-first-position');

    // The bridge drops while tracking: nothing on the page may still claim the live link.
    await app.stop();
    await page.getByTestId('bridge-lost').waitFor();
    await waitText(page.getByTestId('connection'), 'Map offline');
    await waitText(page.getByTestId('live-label'), 'Map offline');
    assert.equal(await page.getByRole('button', { name: 'Stop tracking' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Start tracking' }).isDisabled(), true);
    await waitText(page.getByTestId('status-list'), 'Map transportOffline');
    await checkAndCapture(page, 'overview-bridge-lost');
    await page.close();
  } finally {
    await app.stop();
    await remote.close();
    tmp.remove();
  }
});

test('Overview: without a screenshot folder it asks to finish connecting, and "Start tracking" opens that setting', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'OV14', screenshotDir: path.join(tmp.dir, 'shots') });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { page, calls } = await openPage(browser, at(app, '/settings'));
    // The remote ID is set; the folder is cleared, as a user would.
    const folder = page.getByLabel('Screenshot Directory');
    await waitFor(async () => (await folder.inputValue()) !== '', 'the loaded folder');
    await folder.fill('');
    await waitText(page.getByTestId('save-badge'), 'Settings saved!');

    await page.getByRole('link', { name: 'Overview' }).click();
    const callout = page.getByTestId('finish-connecting');
    await waitText(callout, 'Finish connecting your map.');
    await waitText(callout, 'Set your Remote ID and screenshot folder before starting tracking.');
    await checkAndCapture(page, 'overview-finish-connecting');

    await page.getByRole('button', { name: 'Start tracking' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.id === 'screenshot-dir'), 'the folder field focused');
    assert.equal(calls('StartIntegration'), 0);
    assert.equal(await page.getByRole('alert').filter({ hasText: 'screenshot directory not configured' }).count(), 0);

    // The callout's link leads to the same field.
    await page.getByRole('link', { name: 'Overview' }).click();
    await page.getByRole('link', { name: 'Open settings →' }).click();
    await waitFor(() => page.evaluate(() => document.activeElement?.id === 'screenshot-dir'), 'the folder field focused');
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
