// The window's frame shows at once: while Skelda has not answered GetConfig (a slow start), the title
// bar with its buttons is there and works, and pages that do not depend on the answer open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { at, checkAndCapture, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Passes the bridge through, but holds every GetConfig until `release` and answers the window
// commands itself (the headless shell has no window); answers what it saw.
async function holdConfig(page) {
  const held = [];
  const windowCalls = [];
  let open = false;
  await page.routeWebSocket(/\/bridge/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const envelope = JSON.parse(message);
      if (envelope.method === 'GetConfig' && !open) held.push(message);
      else if (envelope.method?.startsWith('Window')) {
        windowCalls.push(envelope.method);
        ws.send(JSON.stringify({ id: envelope.id, result: null }));
      } else server.send(message);
    });
    server.onMessage((message) => ws.send(message));
    held.release = () => { open = true; held.splice(0).forEach((m) => server.send(m)); };
  });
  return { held, windowCalls, release: () => held.release?.() };
}

test('the frame is shown and works while GetConfig is pending', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'FR10' });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const bridge = await holdConfig(page);
    await page.goto(app.url);
    await waitFor(() => bridge.held.length > 0, 'GetConfig held');
    for (const name of ['Minimize', 'Maximize', 'Close']) {
      await page.getByRole('button', { name }).click({ timeout: 3000 });
    }
    assert.deepEqual(bridge.windowCalls, ['WindowMinimise', 'WindowToggleMaximise', 'WindowQuit']);
    await page.getByText('Skelda', { exact: true }).first().waitFor();
    await checkAndCapture(page, 'frame-config-pending');

    // Once Skelda answers, the Overview follows.
    bridge.release();
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    await page.close();

    // Logs and Settings do not wait for the answer to open.
    const other = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const held = await holdConfig(other);
    await other.goto(at(app, '/logs'));
    await other.getByRole('heading', { name: 'Logs' }).waitFor({ timeout: 5000 });
    await other.getByRole('navigation', { name: 'Main' }).waitFor();
    held.release();
    await other.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
