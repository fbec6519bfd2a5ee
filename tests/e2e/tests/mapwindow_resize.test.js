// The map window page's resize ring in Chromium, with the window's bound methods played by the test:
// ResizeCircle answers are held back, so a release or Escape lands while a call is still in flight.
// Releasing keeps the last scale the pointer asked for; Escape brings back the starting size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';

const pageUrl = pathToFileURL(path.resolve('../../mapwindow_assets/index.html')).href;
const bounds = { x: 100, y: 100, w: 400, h: 400 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The page in a 400 x 400 window showing the circle; calls of the `held` methods wait for release().
async function openRing(held) {
  const page = await browser.newPage({ viewport: { width: 400, height: 400 } });
  await page.addInitScript(([heldMethods, startBounds]) => {
    window.calls = [];
    window.heldCalls = [];
    const answers = {
      GetPinned: false,
      GetAppearance: { sequence: 1, shape: 'circle', opacity: 100, hideHud: false, followPlayer: false },
      GetResizeBounds: startBounds,
    };
    const answer = (id, result) => window.__skeldaReceive({ id, result });
    window.release = () => { for (const id of window.heldCalls.splice(0)) answer(id, null); };
    window.releaseWith = (result) => { for (const id of window.heldCalls.splice(0)) answer(id, result); };
    window.webkit = { messageHandlers: { skelda: { postMessage(text) {
      const { id, method, args } = JSON.parse(text);
      window.calls.push({ method, args });
      if (heldMethods.includes(method)) window.heldCalls.push(id);
      else setTimeout(() => answer(id, method in answers ? answers[method] : null), 0);
    } } } };
  }, [held, bounds]);
  await page.goto(pageUrl);
  await page.waitForSelector('body.circle');
  const calls = (method) => page.evaluate((m) => window.calls.filter((c) => c.method === m).map((c) => c.args), method);
  return { page, calls };
}

// The ring's right-hand edge sits 6 px inside the window; the pointer starts there.
const ringX = 394;
const midY = 200;

test('releasing the ring while a resize is in flight keeps the last scale asked for', async () => {
  const { page, calls } = await openRing(['ResizeCircle']);
  try {
    await page.mouse.move(ringX, midY);
    await page.mouse.down();
    await waitFor(async () => (await calls('GetResizeBounds')).length === 1, 'the starting bounds');
    await page.mouse.move(ringX - 20, midY);
    await waitFor(async () => (await calls('ResizeCircle')).length === 1, 'the first resize');
    await page.mouse.move(ringX - 40, midY);
    await page.mouse.move(ringX - 60, midY);  // the last wish, 40 px further in than the first
    await page.mouse.up();
    await page.evaluate(() => window.release());
    await waitFor(async () => (await calls('ResizeCircle')).length === 2, 'the last queued scale');
    const [[, firstScale], [lastBounds, lastScale]] = await calls('ResizeCircle');
    assert.deepEqual(lastBounds, bounds);
    assert.ok(lastScale < firstScale - 0.1, `first ${firstScale}, last ${lastScale}`);
    await page.evaluate(() => window.release());
    // A new drag can start only once the old one has let go; nothing more of the old one follows.
    await page.mouse.move(ringX, midY);
    await page.mouse.down();
    await waitFor(async () => (await calls('GetResizeBounds')).length === 2, 'a new drag');
    assert.equal((await calls('ResizeCircle')).length, 2);
    await page.mouse.up();
  } finally {
    await page.close();
  }
});

test('Escape during a drag brings back the starting size, also with a resize in flight', async () => {
  const { page, calls } = await openRing(['ResizeCircle']);
  try {
    await page.mouse.move(ringX, midY);
    await page.mouse.down();
    await waitFor(async () => (await calls('GetResizeBounds')).length === 1, 'the starting bounds');
    await page.mouse.move(ringX - 40, midY);
    await waitFor(async () => (await calls('ResizeCircle')).length === 1, 'the first resize');
    await page.mouse.move(ringX - 80, midY);  // queued behind the first call
    await page.evaluate(() => document.getElementById('ring-handle').focus());
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.release());
    await waitFor(async () => (await calls('ResizeCircle')).length === 2, 'the starting size');
    assert.deepEqual((await calls('ResizeCircle'))[1], [bounds, 1]);
    await page.evaluate(() => window.release());
    await page.mouse.up();
  } finally {
    await page.close();
  }
});

test('Escape before the starting bounds are known resizes nothing', async () => {
  const { page, calls } = await openRing(['GetResizeBounds']);
  try {
    await page.mouse.move(ringX, midY);
    await page.mouse.down();
    await waitFor(async () => (await calls('GetResizeBounds')).length === 1, 'the bounds request');
    await page.mouse.move(ringX - 60, midY);
    await page.evaluate(() => document.getElementById('ring-handle').focus());
    await page.keyboard.press('Escape');
    await page.evaluate((b) => window.releaseWith(b), bounds);
    await page.mouse.up();
    await page.mouse.move(ringX, midY);
    await page.mouse.down();
    await waitFor(async () => (await calls('GetResizeBounds')).length === 2, 'a new drag');
    assert.deepEqual(await calls('ResizeCircle'), []);
  } finally {
    await page.close();
  }
});
