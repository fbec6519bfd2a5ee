// The Settings page in Chromium against the real skelda -headless: autosave, failures next to
// their control, binding recording and the way back to the setup wizard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { at, checkAndCapture, openPage, waitText, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('Settings: one save a second after a burst of typing, and failures next to their control', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'AB12', screenshotDir: path.join(tmp.dir, 'shots') });
  const app = await startSkelda({ configDir: tmp.dir });
  const configPath = path.join(tmp.dir, 'config.json');
  try {
    const { page, calls } = await openPage(browser, at(app, '/settings'));
    const remoteId = page.getByLabel('Remote ID');
    await waitFor(async () => (await remoteId.inputValue()) === 'AB12', 'the loaded remote ID');
    await checkAndCapture(page, 'settings');

    await remoteId.fill('');
    await remoteId.pressSequentially('ZZ99', { delay: 150 });
    await waitText(page.getByTestId('save-badge'), 'Settings saved!');
    assert.equal(JSON.parse(readFileSync(configPath, 'utf8')).remoteId, 'ZZ99');
    // A later edit saves again; had the burst saved more than once, those saves would have come first.
    await page.getByLabel('Enable debug logging').check();
    await waitFor(() => calls('SaveConfig') >= 2, 'the second save');
    await waitFor(() => JSON.parse(readFileSync(configPath, 'utf8')).debugLogging === true, 'debug logging on disk');
    assert.equal(calls('SaveConfig'), 2);

    // A failing bound call shows the backend's text beside its control.
    await page.getByRole('button', { name: 'Test Connection' }).click();
    await waitText(page.getByTestId('test-badge'), 'integration is not running - start the integration to test connection');

    // A non-integer number field stores its default.
    const throttle = page.getByLabel('Position Throttle (ms)');
    await throttle.fill('2500');
    await waitFor(() => JSON.parse(readFileSync(configPath, 'utf8')).positionUpdateThrottleMs === 2500, 'the typed throttle');
    await throttle.fill('fast');
    await waitFor(() => JSON.parse(readFileSync(configPath, 'utf8')).positionUpdateThrottleMs === 1000, 'the default throttle');

    // Recording a binding: Ctrl alone is ignored, Ctrl + F12 is taken and handed to the backend,
    // which stores it or answers why not.
    await page.getByRole('button', { name: 'Record binding' }).click();
    await page.getByRole('button', { name: 'Listening…' }).waitFor();
    await page.keyboard.down('Control');
    assert.equal(await page.getByRole('button', { name: 'Listening…' }).count(), 1);
    await page.keyboard.press('F12');
    await page.keyboard.up('Control');
    await page.getByRole('button', { name: 'Record binding' }).waitFor();
    await waitFor(async () => (await page.getByTestId('binding-text').textContent()) === 'Ctrl + F12'
      || (await page.getByTestId('auto-error').count()) === 1, 'the binding stored or refused');

    // The wizard starts over: setup incomplete, progress at the welcome step, automatic start off.
    // An edit still waiting for its autosave goes with the wizard's save, and that autosave cannot
    // mark setup complete again afterwards.
    await page.getByLabel('Enable debug logging').uncheck();
    await page.getByRole('button', { name: 'Setup Wizard' }).click();
    await page.getByRole('heading', { name: 'Welcome to Skelda' }).waitFor();
    const saved = JSON.parse(readFileSync(configPath, 'utf8'));
    assert.equal(saved.setupComplete, false);
    assert.equal(saved.autoConnect, false);
    assert.equal(saved.setupProgress.step, 'welcome');
    assert.equal(saved.setupProgress.screenshotKey, 'PrintScreen');
    assert.equal(saved.setupProgress.startNow, true);
    assert.equal(saved.debugLogging, false);
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});

test('Settings: cleanup saved on for a folder that is gone shows why and can be switched off', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, {
    remoteId: 'AB12', screenshotDir: path.join(tmp.dir, 'gone'), screenshotCleanupEnabled: true,
  });
  const app = await startSkelda({ configDir: tmp.dir });
  const configPath = path.join(tmp.dir, 'config.json');
  try {
    const { page } = await openPage(browser, at(app, '/settings'));
    const cleanup = page.getByLabel('Delete Tarkov screenshots every 30 minutes');
    await waitFor(() => cleanup.isChecked(), 'the saved choice shown');
    await waitFor(async () => (await page.getByText(/^screenshot folder is unavailable: /).count()) === 1,
      'the reason beside it');
    // While it is on, every save checks the folder; switching it off must still save.
    await cleanup.click();
    await waitFor(() => JSON.parse(readFileSync(configPath, 'utf8')).screenshotCleanupEnabled === false,
      'cleanup off on disk');
    await waitFor(async () => !(await cleanup.isChecked()), 'the switch off');
    await page.getByLabel('Enable debug logging').check();
    await waitFor(() => JSON.parse(readFileSync(configPath, 'utf8')).debugLogging === true, 'a later edit saved');
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
