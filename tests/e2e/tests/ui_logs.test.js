// The Logs page in Chromium against the real skelda -headless: live entries without duplicates,
// filter and search, a full buffer, export and clear.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { at, checkAndCapture, openPage, waitText, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('Logs: live entries without duplicates across reloads, level filter and search', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'LG01' });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { page, calls, dialogs } = await openPage(browser, at(app, '/logs'));
    await page.getByTestId('log-list').waitFor();
    await page.evaluate(() => window.skelda.call('Warning', 'e2e warning line'));
    await page.evaluate(() => window.skelda.call('Error', 'e2e error line'));
    const rows = page.locator('.log-row');
    await waitText(page.getByTestId('log-list'), 'e2e error line');
    // Two reloads later each line is still shown once.
    const reloads = calls('GetLogs');
    await waitFor(() => calls('GetLogs') >= reloads + 2, 'two reloads');
    await waitFor(async () => (await page.getByTestId('log-stats').textContent()).includes('Error: 1'), 'the stats');
    assert.equal(await rows.filter({ hasText: 'e2e warning line' }).count(), 1);
    assert.equal(await rows.filter({ hasText: 'e2e error line' }).count(), 1);
    await checkAndCapture(page, 'logs');

    await page.getByRole('button', { name: 'Error', exact: true }).click();
    await waitFor(async () => (await rows.count()) === 1, 'only the error line');
    assert.equal(await rows.first().locator('.log-level').textContent(), 'ERROR');
    await page.getByRole('button', { name: 'All', exact: true }).click();
    await page.getByLabel('Search logs').fill('E2E WARNING');
    await waitFor(async () => (await rows.count()) === 1, 'only the warning line');
    await page.getByLabel('Search logs').fill('no such line');
    await page.getByText('No logs to display').waitFor();
    await page.getByText('Try a different search query').waitFor();
    await page.getByLabel('Search logs').fill('');

    // A full buffer of 500 entries: only the rows in view are in the document.
    await page.evaluate(async () => {
      await Promise.all(Array.from({ length: 500 }, (_, i) => window.skelda.call('Info', `bulk line ${i}`)));
    });
    await waitText(page.getByTestId('log-count'), 'of 500 logs');
    const list = page.getByTestId('log-list');
    assert.equal(await list.evaluate((el) => el.scrollHeight), 500 * 60);
    assert.ok((await rows.count()) < 40, `${await rows.count()} rows rendered`);
    // Auto-scroll keeps the newest entry in view.
    await waitFor(() => list.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1), 'the end in view');

    await page.getByRole('button', { name: 'Export' }).click();
    await waitFor(() => dialogs.some((d) => d.startsWith('Logs exported to: ')), 'the export alert');
    const exported = dialogs.find((d) => d.startsWith('Logs exported to: ')).slice('Logs exported to: '.length);
    assert.match(readFileSync(exported, 'utf8'), /\[info\] bulk line \d+\n$/);

    await page.getByRole('button', { name: 'Clear' }).click();
    assert.ok(dialogs.includes('Are you sure you want to clear all logs?'));
    await waitFor(async () => (await rows.count()) === 1, 'the one line left after clearing');
    await waitText(rows.first(), 'Logs cleared');
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
