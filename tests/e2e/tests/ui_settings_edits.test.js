// The Settings page keeps what was stored around it and asks nothing of the wrong thing: a remote ID
// captured from the web map survives the page's next save, a logs folder search that finds nothing
// keeps the folder, the token in the field is the one validated, and the click that finishes a
// recorded binding acts on nothing under the pointer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { startWebMapSite } from '../lib/webmap_site.js';
import { at, checkAndCapture, openPage, waitText, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const saved = (dir) => JSON.parse(readFileSync(path.join(dir, 'config.json'), 'utf8'));

// The calls a page sends over the bridge, in order.
function recordCalls(page) {
  const methods = [];
  page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
    try { methods.push(JSON.parse(payload).method); } catch { /* not an envelope */ }
  }));
  return methods;
}

test('Settings: a remote ID captured from the web map is kept by the page\'s next save', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'AB12' });
  const site = await startWebMapSite();
  const app = await startSkelda({
    configDir: tmp.dir, env: { SKELDA_WEBMAP_SITE_URL: site.url, SKELDA_WEBMAP_ASSETS_URL: site.url },
  });
  try {
    const { page } = await openPage(browser, at(app, '/settings'));
    const remoteId = page.getByLabel('Remote ID');
    await waitFor(async () => (await remoteId.inputValue()) === 'AB12', 'the loaded remote ID');

    // The overlay's script reads the ID the web map shows and the backend stores it.
    const map = await browser.newPage();
    await map.goto(`${app.overlay}map/customs`);
    await waitFor(() => saved(tmp.dir).remoteId === 'QW12', 'the captured ID stored');
    await map.close();
    await waitFor(async () => (await remoteId.inputValue()) === 'QW12', 'the captured ID in the field');

    // Any later edit saves the page's whole copy: it must carry the captured ID.
    await page.getByLabel('Enable debug logging').check();
    await waitFor(() => saved(tmp.dir).debugLogging === true, 'the edit saved');
    assert.equal(saved(tmp.dir).remoteId, 'QW12');
    await page.close();
  } finally {
    await app.stop();
    await site.stop();
    tmp.remove();
  }
});

test('Settings: logs Auto-detect that finds nothing keeps the folder and says what to do', async () => {
  const tmp = tempDir();
  const logs = path.join(tmp.dir, 'my logs');
  mkdirSync(logs);
  writeConfig(tmp.dir, { remoteId: 'AB12', logsDir: logs });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { page, calls } = await openPage(browser, at(app, '/settings'));
    const field = page.getByLabel('Logs Directory');
    await waitFor(async () => (await field.inputValue()) === logs, 'the loaded logs folder');
    const section = page.getByRole('region', { name: 'Directories' });
    await section.getByRole('button', { name: 'Auto-detect' }).nth(1).click();
    await waitText(page.getByTestId('logs-dir-badge'),
      'No folder was found. Launch Tarkov once, or choose the folder with Browse.');
    assert.equal(await field.inputValue(), logs);
    await checkAndCapture(page, 'settings-logs-not-found');
    // Nothing was edited, so nothing is saved.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(calls('SaveConfig'), 0);
    assert.equal(saved(tmp.dir).logsDir, logs);
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});

// A TarkovTracker stand-in: only "good-token" may write progression.
async function startTracker() {
  const server = http.createServer((req, res) => {
    const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ token, permissions: token === 'good-token' ? ['GP', 'WP'] : ['GP'] }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

test('Settings: Validate Token checks the token in the field, stored first; the help asks for Write Progression', async () => {
  const tmp = tempDir();
  const tracker = await startTracker();
  writeConfig(tmp.dir, {
    remoteId: 'AB12', enableQuestTracking: true, tarkovTrackerToken: 'read-only-token', tarkovTrackerUrl: tracker.url,
  });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { page } = await openPage(browser, at(app, '/settings'));
    const methods = recordCalls(page);
    const token = page.getByLabel('API Token');
    await waitFor(async () => (await token.inputValue()) === 'read-only-token', 'the loaded token');
    const help = page.getByRole('region', { name: 'Quest Tracking' }).locator('.help');
    await waitText(help, 'Get Progress and Write Progression');
    assert.doesNotMatch(await help.textContent(), /read-only/);

    // Validate at once, well inside the autosave's second.
    await token.fill('good-token');
    await page.getByRole('button', { name: 'Validate Token' }).click();
    await page.getByText('Token valid!').waitFor();
    assert.equal(saved(tmp.dir).tarkovTrackerToken, 'good-token');
    const save = methods.indexOf('SaveConfig');
    assert.ok(save >= 0 && save < methods.indexOf('ValidateQuestToken'), `calls in order: ${methods.join(', ')}`);
    await checkAndCapture(page, 'settings-token-valid');

    // And the other way round: a token without the permission is refused by name.
    await token.fill('read-only-token');
    await page.getByRole('button', { name: 'Validate Token' }).click();
    await page.getByText('token does not have Write Progression (WP) permission').waitFor();
    await page.close();
  } finally {
    await app.stop();
    await tracker.close();
    tmp.remove();
  }
});

test('Settings: the click that finishes a recorded binding reaches nothing under the pointer', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'AB12' });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const { page, calls } = await openPage(browser, at(app, '/settings'));
    await page.getByLabel('Remote ID').waitFor();
    const cases = [
      // A left click on a navigation link would leave the page.
      { target: page.getByRole('link', { name: 'Logs' }), button: 'left', shown: 'Left mouse' },
      // A left click on Save would save; a middle click must not either.
      { target: page.getByRole('button', { name: 'Save', exact: true }), button: 'left', shown: 'Left mouse' },
      { target: page.getByRole('button', { name: 'Save', exact: true }), button: 'middle', shown: 'Middle mouse' },
    ];
    for (const { target, button, shown } of cases) {
      await page.getByRole('button', { name: 'Record binding' }).click();
      await page.getByRole('button', { name: 'Listening…' }).waitFor();
      await target.click({ button });
      await page.getByRole('button', { name: 'Record binding' }).waitFor();
      await waitFor(async () => (await page.getByTestId('binding-text').textContent()) === shown
        || (await page.getByTestId('auto-error').count()) === 1, `${shown} stored or refused`);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(new URL(page.url()).pathname, '/settings', `${button} click on ${target}`);
      assert.equal(calls('SaveConfig'), 0, `${button} click on ${target}`);
    }
    // After that, clicks act again.
    await page.getByRole('link', { name: 'Logs' }).click();
    await page.getByRole('heading', { name: 'Logs' }).waitFor();
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
