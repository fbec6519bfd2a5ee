// The overlay's state (remote ID, party code, members' positions) read from a browser: the tactical map page,
// served by the overlay and reading the state under the overlay's other loopback name, still gets it; a page of
// any other site open in the same browser cannot read it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, launchBrowser } from '../lib/skelda.js';

let browser;
before(async () => {
  // evil.test is a site of its own that happens to be served from this machine.
  browser = await launchBrowser({ args: ['--host-resolver-rules=MAP evil.test 127.0.0.1'] });
});
after(async () => { await browser?.close(); });

// A page of another site, on a port of its own.
async function startOtherSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><body><h1>Another site</h1></body></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// What a page of `pageUrl` learns when it fetches `stateUrl` as the tactical map page does.
async function readStateFrom(pageUrl, stateUrl) {
  const page = await browser.newPage();
  try {
    await page.goto(pageUrl);
    return await page.evaluate((url) => fetch(url, { cache: 'no-store' })
      .then((r) => r.json()).then((state) => ({ state }), (e) => ({ error: String(e) })), stateUrl);
  } finally {
    await page.close();
  }
}

test('only the overlay\'s own pages read /halden/state across origins', async () => {
  const tmp = tempDir();
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({ remoteId: 'ST8E' }));
  const app = await startSkelda({ configDir: tmp.dir });
  const other = await startOtherSite();
  try {
    const port = new URL(app.overlay).port;
    const stateUrl = `http://localhost:${port}/halden/state`;

    // The tactical map page comes from 127.0.0.1 and reads the state from localhost, as it always has.
    const own = await readStateFrom(`http://127.0.0.1:${port}/halden/map`, stateUrl);
    assert.equal(own.error, undefined);
    assert.equal(own.state.selfRemoteId, 'ST8E');

    for (const pageUrl of [`http://evil.test:${other.port}/`, `http://127.0.0.1:${other.port}/`]) {
      const foreign = await readStateFrom(pageUrl, stateUrl);
      assert.equal(foreign.state, undefined, `${pageUrl} read the state`);
      assert.match(foreign.error, /Failed to fetch/);
    }

    // The answer names an allowed origin alone, and never every origin.
    const asked = await fetch(stateUrl, { headers: { Origin: 'https://evil.test' } });
    assert.equal(asked.status, 200);
    assert.equal(asked.headers.get('access-control-allow-origin'), null);
    const allowed = await fetch(stateUrl, { headers: { Origin: `http://127.0.0.1:${port}` } });
    assert.equal(allowed.headers.get('access-control-allow-origin'), `http://127.0.0.1:${port}`);
  } finally {
    await other.close();
    await app.stop();
    tmp.remove();
  }
});
