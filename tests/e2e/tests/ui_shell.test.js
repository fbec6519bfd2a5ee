// The user interface in Chromium against the real skelda -headless: the setup route, the Overview
// with the shell, and a dropped bridge. Pictures of every page go to build/e2e-screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';
import { checkAndCapture, freePort, openPage, waitText, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('a first start lands on the setup route; settings and logs stay reachable', async () => {
  const tmp = tempDir();
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { page } = await openPage(browser, app.url);
    await page.getByRole('heading', { name: 'Welcome to Skelda' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
    await checkAndCapture(page, 'setup');

    // The address keeps working after a reload without the token in it.
    await page.goto(new URL('/settings', app.url).href);
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByLabel('Remote ID').waitFor();
    await page.getByRole('link', { name: 'Logs' }).click();
    await page.getByRole('heading', { name: 'Logs' }).waitFor();

    // A completed setup leads to the Overview from then on.
    await page.evaluate(async () => {
      const config = await window.skelda.call('GetConfig');
      await window.skelda.call('SaveConfig', { ...config, setupComplete: true });
    });
    await page.goto(new URL('/', app.url).href);
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    assert.equal(JSON.parse(readFileSync(path.join(tmp.dir, 'config.json'), 'utf8')).setupComplete, true);
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});

test('Overview: tracking, a screenshot\'s position, the manual map and the shell', async () => {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  writeConfig(tmp.dir, {
    remoteId: 'UI42', screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'), monitorOptions: { debounceTimeMs: 50 },
  });
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url } });
  try {
    const { page } = await openPage(browser, app.url);
    await page.getByRole('heading', { name: 'Ready to track' }).waitFor();
    await waitText(page.getByTestId('remote-id'), 'UI42');
    await waitText(page.getByTestId('live-label'), 'Tracking stopped');
    await waitText(page.getByTestId('connection'), 'Map offline');
    await waitText(page.getByTestId('build'), 'v0.1.7');
    await waitText(page.locator('.footer'), 'STABLE');
    assert.equal(await page.getByText('Better with backup.').count(), 1);
    for (const name of ['Minimize', 'Maximize', 'Close']) await page.getByRole('button', { name }).click();
    await checkAndCapture(page, 'overview-stopped');

    // Keyboard focus is visible.
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none');

    await page.getByRole('button', { name: 'Start tracking' }).click();
    await waitText(page.getByTestId('live-label'), 'Map connected');
    await waitText(page.getByTestId('connection'), 'Map connected');
    await page.getByRole('button', { name: 'Stop tracking' }).waitFor();

    // No map from the logs: choose one by hand, then go back to automatic detection.
    await page.getByRole('button', { name: 'Select map' }).click();
    const selector = page.getByRole('combobox', { name: 'Map' });
    await selector.selectOption({ label: 'Woods' });
    await page.getByRole('button', { name: 'Clear manual map' }).waitFor();
    await waitText(page.getByTestId('operation-title'), 'woods');
    assert.equal(await selector.inputValue(), 'woods');
    await waitFor(() => remote.messages.some((m) => m.includes('"type":"map","value":"woods"')), 'the map command');

    const name = '2024-05-01[13-45]_120.46, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png';
    writeFileSync(path.join(shots, name), 'png bytes');
    await waitText(page.getByTestId('coord-x'), '120.5', 'X with one decimal');
    assert.equal(await page.getByTestId('coord-y').textContent(), '4.3');
    assert.equal(await page.getByTestId('coord-z').textContent(), '-310.8');
    await waitText(page.getByTestId('position-panel'), 'RECORDED');
    await waitText(page.getByTestId('position-panel'), 'Updated ');
    const list = page.getByTestId('status-list');
    await waitText(list, 'Map transportConnected');
    await waitText(list, 'Screenshot watcherWatching');
    await waitText(page.locator('.strip'), 'SCREENSHOTS1');
    await checkAndCapture(page, 'overview-running');

    await page.getByRole('button', { name: 'Clear manual map' }).click();
    await waitFor(async () => (await selector.inputValue()) === '', 'automatic detection');
    await page.getByRole('button', { name: 'Stop tracking' }).click();
    await waitText(page.getByTestId('live-label'), 'Tracking stopped');

    // The Squad screen: a build without a hosted-party key offers no online play.
    await page.getByRole('link', { name: 'Squad', exact: true }).click();
    await page.getByRole('heading', { name: 'Play together', exact: true }).waitFor();
    await page.getByText('Online play is not configured in this build.', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Connect to Skelda' }).isDisabled(), true);
    await checkAndCapture(page, 'squad');
    await page.close();
  } finally {
    await app.stop();
    await remote.close();
    tmp.remove();
  }
});

test('a dropped bridge shows the disconnected state and recovers when Skelda is back', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'BR01' });
  const port = await freePort();
  const options = {
    configDir: tmp.dir, env: { SKELDA_BRIDGE_TOKEN: 'e2etoken' }, args: ['-ui-listen', `127.0.0.1:${port}`],
  };
  let app = await startSkelda(options);
  try {
    const { page } = await openPage(browser, app.url);
    await page.getByRole('heading', { name: 'Ready to track' }).waitFor();
    await app.stop();
    await page.getByTestId('bridge-lost').waitFor();
    await waitText(page.getByTestId('connection'), 'Map offline');
    await checkAndCapture(page, 'overview-disconnected');
    app = await startSkelda(options);
    await page.getByTestId('bridge-lost').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Start tracking' }).waitFor();
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
