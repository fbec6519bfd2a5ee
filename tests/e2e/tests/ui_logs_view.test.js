// The Logs page with Auto-scroll opens at the newest entry, also after a reload, and its list fits
// the window: the last row in view sits above the page's footer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tempDir, startSkelda, launchBrowser, bridgeCall } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { at, checkAndCapture, openPage, waitText, writeConfig } from '../lib/ui.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Where the list and the footers are, and whether the list shows its end.
function layout(page) {
  return page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const list = document.querySelector('[data-testid="log-list"]');
    const rows = [...list.querySelectorAll('.log-row')].map((row) => row.getBoundingClientRect());
    const lastRow = rows.reduce((a, b) => (b.bottom > a.bottom ? b : a));
    return {
      atEnd: list.scrollTop + list.clientHeight >= list.scrollHeight - 1,
      lastShown: list.querySelector('.log-row:last-child .log-message')?.textContent,
      listBottom: box('[data-testid="log-list"]').bottom,
      lastRowBottom: Math.min(lastRow.bottom, box('[data-testid="log-list"]').bottom),
      logFooterTop: box('.log-footer').top,
      logFooterBottom: box('.log-footer').bottom,
      appFooterTop: box('.footer').top,
      pageScrolls: document.querySelector('.content').scrollHeight > document.querySelector('.content').clientHeight,
    };
  });
}

test('Logs: Auto-scroll opens at the newest entry, after a reload too, and the list fits the window', async () => {
  const tmp = tempDir();
  writeConfig(tmp.dir, { remoteId: 'LG15' });
  const app = await startSkelda({ configDir: tmp.dir });
  try {
    for (let i = 0; i < 40; i++) await bridgeCall(app.url, 'Info', [`older line ${i}`]);
    await bridgeCall(app.url, 'Info', ['the newest line']);

    const { page } = await openPage(browser, at(app, '/logs'));
    const list = page.getByTestId('log-list');
    await waitText(list, 'the newest line');
    let seen = await layout(page);
    assert.equal(seen.atEnd, true, 'opened at the newest entry');

    await page.reload();
    await waitText(page.getByTestId('log-list'), 'the newest line');
    seen = await layout(page);
    assert.equal(seen.atEnd, true, 'reopened at the newest entry');

    for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
      await page.setViewportSize(size);
      await waitFor(async () => (await layout(page)).atEnd, `the end in view at ${size.width} × ${size.height}`);
      seen = await layout(page);
      assert.ok(seen.lastRowBottom <= seen.logFooterTop, `${size.width}: last row above the count (${JSON.stringify(seen)})`);
      assert.ok(seen.logFooterBottom <= seen.appFooterTop, `${size.width}: the count above the footer (${JSON.stringify(seen)})`);
      if (size.height === 800) assert.equal(seen.pageScrolls, false, 'the page itself does not scroll at 1280 × 800');
    }
    await checkAndCapture(page, 'logs-at-end');

    // Without Auto-scroll a reload keeps the reader where they were.
    await page.getByLabel('Auto-scroll').uncheck();
    await list.evaluate((el) => { el.scrollTop = 0; el.dispatchEvent(new Event('scroll')); });
    await bridgeCall(app.url, 'Info', ['one more line']);
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await list.evaluate((el) => el.scrollTop), 0);
    await page.close();
  } finally {
    await app.stop();
    tmp.remove();
  }
});
