// The overlay server of the real App: the tactical map page drawing the hosted
// party, the injected script inside a stand-in of the web map site (remote-ID
// capture, following the map, party markers, local and shared waypoints), and
// pages of other sites kept out. PNGs of both pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { tempDir, startSkelda, launchBrowser, openBridgeSocket } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';
import { startWebMapSite } from '../lib/webmap_site.js';
import { shotsDir } from '../lib/ui.js';

const clientId = '11111111-2222-4333-8444-555555555555';
const evilPage = '<!doctype html><html><body><h1>Another site</h1></body></html>';

let browser;
before(async () => {
  // evil.test is a site of its own that happens to be served from this machine.
  browser = await launchBrowser({ args: ['--host-resolver-rules=MAP evil.test 127.0.0.1'] });
});
after(async () => { await browser?.close(); });

function member(remoteId, displayName, map, x, z, rotation = 0) {
  return { clientId, remoteId, displayName, currentMap: map, position: { x, y: 0, z, rotation } };
}
function hostedState(members, waypoints = []) {
  return { active: true, isHost: true, partyCode: '482913', members, clientId, waypoints };
}

// The App with the site stand-in, the remote-control stand-in, a running
// integration (so that a manual map choice reaches the overlay) and the
// bridge session that records the App's events.
async function startOverlayApp(site, remoteId = 'AB12') {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'shots');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId, screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'), partySettings: { displayName: 'Me' },
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({
    configDir: tmp.dir,
    env: { SKELDA_WEBMAP_REMOTE_URL: remote.url, SKELDA_WEBMAP_SITE_URL: site.url, SKELDA_WEBMAP_ASSETS_URL: site.url },
  });
  assert.match(app.overlay ?? '', /^http:\/\/127\.0\.0\.1:\d+\/$/, 'the overlay line on standard output');
  // The test answers waypoint actions itself, so its bridge session runs no interface.
  const bridge = await openBridgeSocket(app.url, ['overlay:waypointAction', 'config:remoteIdUpdated']);
  assert.equal(await bridge.call('StartIntegration'), null);
  return {
    tmp, app, remote, ...bridge,
    async stop() {
      await bridge.close();
      await app.stop();
      await remote.close();
      tmp.remove();
    },
  };
}

async function savePng(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, name);
  await page.screenshot({ path: file });
  return file;
}

test('the tactical map page draws the hosted party, drops who left or is elsewhere, and marks the player in gold', async () => {
  const site = await startWebMapSite();
  const o = await startOverlayApp(site);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    assert.equal(await o.call('SetManualMapOverride', 'bigmap'), null);  // customs
    // Known before the page opens: reaches it through fullState.
    assert.equal(await o.call('ApplyHostedPartyState', hostedState([
      member('AB12', 'Me', 'customs', 210, -50, 45),
      member('CD34', 'Bravo', 'customs', 330, 60, 200),
      member('EF56', 'Charlie', 'woods', 10, 10),
    ])), null);
    await page.goto(`${o.app.overlay}halden/map`);
    await page.waitForSelector('#status-text:text("Connected to Skelda")');
    await page.waitForFunction(() => document.querySelectorAll('.member').length === 2);
    assert.equal(await page.textContent('#online'), '2 online');
    assert.deepEqual(await page.$$eval('.member .name', (els) => els.map((e) => e.textContent).sort()), ['Bravo', 'Me']);
    // The player's own marker is the golden one, drawn above the others, "You" in its popup.
    assert.equal(await page.$$eval('.member.self .name', (els) => els.map((e) => e.textContent).join()), 'Me');
    await page.click('.member.self');
    await page.waitForSelector('.leaflet-popup-content:text("You")');
    await page.click('#map', { position: { x: 40, y: 400 } });  // closes the popup
    await page.waitForSelector('.leaflet-popup', { state: 'detached' });

    // A member placed later arrives as partyPosition.
    assert.equal(await o.call('ApplyHostedPartyState', hostedState([
      member('AB12', 'Me', 'customs', 210, -50, 45),
      member('CD34', 'Bravo', 'customs', 330, 60, 200),
      member('GH78', 'Delta', 'customs', 90, -200, 300),
      member('EF56', 'Charlie', 'woods', 10, 10),
    ])), null);
    await page.waitForFunction(() => document.querySelectorAll('.member').length === 3);
    assert.equal(await page.textContent('#online'), '3 online');
    assert.equal(await page.$eval('#map-select', (s) => s.value), 'customs');
    const png = await savePng(page, 'overlay-tactical-map.png');
    assert.ok(existsSync(png));

    // Bravo leaves the party.
    assert.equal(await o.call('ApplyHostedPartyState', hostedState([
      member('AB12', 'Me', 'customs', 210, -50, 45),
      member('GH78', 'Delta', 'customs', 90, -200, 300),
      member('EF56', 'Charlie', 'woods', 10, 10),
    ])), null);
    await page.waitForFunction(() => document.querySelectorAll('.member').length === 2);
    assert.deepEqual(await page.$$eval('.member .name', (els) => els.map((e) => e.textContent).sort()), ['Delta', 'Me']);

    // The detected map changes: the customs markers go, and the page shows woods.
    assert.equal(await o.call('SetManualMapOverride', 'woods'), null);
    await page.waitForFunction(() => document.getElementById('map-select').value === 'woods');
    await page.waitForFunction(() => document.querySelectorAll('.member').length === 0);
    assert.equal(await page.textContent('#online'), '0 online');
  } finally {
    await page.close();
    await o.stop();
    await site.stop();
  }
});

test('the injected script captures the remote ID, follows the map, draws the party and shares waypoints', async () => {
  const site = await startWebMapSite();
  const o = await startOverlayApp(site);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const notice = () => page.$eval('#skelda-waypoint-notice', (e) => e.textContent).catch(() => '');
  const rightClick = (x, y) => page.mouse.click(x, y, { button: 'right' });
  try {
    assert.equal(await o.call('SetManualMapOverride', 'bigmap'), null);
    // No connection parameter: the script clicks the site's widget and reports the ID it shows.
    await page.goto(`${o.app.overlay}map/customs`);
    await waitFor(async () => (await o.events('config:remoteIdUpdated')).length === 1, 'the captured remote ID');
    assert.deepEqual(await o.events('config:remoteIdUpdated'), ['QW12']);
    assert.equal((await o.call('GetConfig')).remoteId, 'QW12');
    assert.equal(await page.isVisible('.navigation'), false);  // the site's chrome is hidden
    await new Promise((r) => setTimeout(r, 1200));  // more polls than one: still reported once
    const captures = (await o.call('GetLogs')).filter((e) => e.message === 'Captured Remote ID from map: QW12');
    assert.equal(captures.length, 1);
    // Opened again as the map window opens it, joined to the captured ID. The script finds the
    // site's map up to 100 ms after Leaflet loads and connects to the overlay right after: once
    // its socket opens, right-clicks reach it.
    const overlaySocket = page.waitForEvent('websocket', (ws) => ws.url().endsWith('/ws'));
    await page.goto(`${o.app.overlay}map/customs?connection=QW12`);
    await overlaySocket;

    // No hosted party: a right-click places a local waypoint at once.
    await page.waitForSelector('.leaflet-image-layer');
    await rightClick(300, 300);
    await page.waitForSelector('.skelda-waypoint-pin');
    assert.equal(await page.textContent('.skelda-waypoint-pin span'), '1');

    // The hosted party: members on this map are drawn, the one on woods is not; the local waypoint goes.
    assert.equal(await o.call('ApplyHostedPartyState', hostedState([
      member('QW12', 'Me', 'customs', 210, -50, 45),
      member('CD34', 'Bravo', 'customs', 330, 60, 200),
      member('EF56', 'Charlie', 'woods', 10, 10),
    ])), null);
    await page.waitForFunction(() => document.querySelectorAll('.halden-party-marker').length === 2);
    assert.deepEqual(await page.$$eval('.skelda-party-name', (els) => els.map((e) => e.textContent).sort()), ['Bravo', 'Me']);
    assert.equal(await page.$$eval('.skelda-waypoint-pin', (els) => els.length), 0);

    // A shared waypoint: the request reaches the App's page, its answer comes back as the notice.
    await rightClick(820, 260);
    await waitFor(async () => (await o.events('overlay:waypointAction')).length === 1, 'the waypoint action');
    const [create] = await o.events('overlay:waypointAction');
    assert.equal(create.type, 'waypointCreate');
    assert.equal(create.partyCode, '482913');
    assert.equal(create.map, 'customs');
    assert.equal(create.number, 2);  // the running number goes on from the local waypoint
    assert.equal(await notice(), 'Sharing waypoint with your squad…');
    assert.equal(await o.call('CompleteWaypointAction', create.requestId, ''), null);
    await waitFor(async () => (await notice()) === 'Waypoint updated for your squad', 'the success notice');
    // The next hosted state carries it to every page: a pin with its owner, a line from the player.
    assert.equal(await o.call('ApplyHostedPartyState', hostedState([
      member('QW12', 'Me', 'customs', 210, -50, 45),
      member('CD34', 'Bravo', 'customs', 330, 60, 200),
      member('EF56', 'Charlie', 'woods', 10, 10),
    ], [{ id: create.id, ownerId: clientId, ownerName: 'Me', remoteId: 'QW12', map: 'customs', x: create.x, z: create.z, number: create.number }])), null);
    await page.waitForSelector('.skelda-waypoint-owner:text("Me")');
    await page.waitForSelector('.skelda-waypoint-line', { state: 'attached' });
    // The script gives the map the whole window once it sees no cookie banner.
    await page.waitForFunction(() => document.getElementById('leaflet-map').getBoundingClientRect().height >= innerHeight - 24);
    await page.mouse.move(10, 790);
    const png = await savePng(page, 'overlay-injected-webmap.png');
    assert.ok(existsSync(png));

    // Removing it fails on the party's side: the page says why and keeps the pin.
    await page.click('.skelda-waypoint-pin', { button: 'right' });
    await waitFor(async () => (await o.events('overlay:waypointAction')).length === 2, 'the delete action');
    const remove = (await o.events('overlay:waypointAction'))[1];
    assert.equal(remove.type, 'waypointDelete');
    assert.equal(remove.id, create.id);
    assert.equal(await o.call('CompleteWaypointAction', remove.requestId, 'Only the owner can remove this waypoint'), null);
    await waitFor(async () => (await notice()) === 'Only the owner can remove this waypoint', 'the error notice');
    assert.equal(await page.$$eval('.skelda-waypoint-pin', (els) => els.length), 1);

    // The detected map changes: the page moves to it, and draws the member who is there.
    assert.equal(await o.call('SetManualMapOverride', 'woods'), null);
    await page.waitForURL(/\/map\/woods\?connection=QW12$/);  // the query stays
    await page.waitForFunction(() => document.querySelectorAll('.halden-party-marker').length === 1);
    assert.deepEqual(await page.$$eval('.skelda-party-name', (els) => els.map((e) => e.textContent)), ['Charlie']);
    assert.deepEqual(await o.events('config:remoteIdUpdated'), ['QW12']);
  } finally {
    await page.close();
    await o.stop();
    await site.stop();
  }
});

// Sends one request with the given headers; answers status and body.
function request(url, { method = 'POST', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the injected script starts the task list unticked, keeps the user\'s ticks and shows only ticked quests', async () => {
  const site = await startWebMapSite();
  const o = await startOverlayApp(site);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const ticked = () => page.$$eval('.maps-search-task-selector', (els) => els.filter((e) => e.checked).map((e) => e.value));
  const shownQuests = () => page.$$eval('.quest-marker:not(.hidden-task)',
    (els) => els.map((e) => [...e.classList].find((c) => c.startsWith('q-'))));
  try {
    await page.goto(`${o.app.overlay}map/customs?connection=AB12`);
    await waitFor(async () => (await ticked()).length === 0, 'every task unticked');
    assert.equal(await page.evaluate(() => window.siteTaskChanges), 2, 'unticked through the site\'s own handler');

    // The user ticks a task: the Tasks layers come on, the site hears of every task again, and
    // only the ticked quest's marker shows.
    await page.check('input[value="q-delivery"]');
    await page.waitForSelector('.quest-marker');
    assert.equal(await page.isChecked('#tasks-layer'), true);
    assert.equal(await page.evaluate(() => window.siteTaskChanges), 5);
    await waitFor(async () => (await shownQuests()).join() === 'q-delivery', 'only the ticked quest shown');

    // The site rebuilds its list with a new, ticked task: that one is unticked once, the user's tick stays.
    await page.evaluate(() => window.refreshTasks([['q-delivery', true], ['q-evidence', false], ['q-new', true]]));
    await waitFor(async () => (await ticked()).join() === 'q-delivery', 'the new task unticked and the user\'s tick kept');
    await page.check('input[value="q-evidence"]');
    await waitFor(async () => (await shownQuests()).sort().join() === 'q-delivery,q-evidence', 'both ticked quests shown');
  } finally {
    await page.close();
    await o.stop();
    await site.stop();
  }
});

test('pages of another site cannot open the overlay socket, post a remote ID or accept cookies', async () => {
  const site = await startWebMapSite({ '/elsewhere': evilPage });
  const o = await startOverlayApp(site);
  const overlayPort = new URL(o.app.overlay).port;
  const consentFile = path.join(o.tmp.dir, '.config', 'Halden', 'cookie-consent-accepted');
  const page = await browser.newPage();
  try {
    await page.goto(`http://evil.test:${site.port}/elsewhere`);
    const tried = await page.evaluate(async (port) => {
      const socket = await new Promise((resolve) => {
        const s = new WebSocket(`ws://localhost:${port}/ws`);
        s.onopen = () => { s.close(); resolve('open'); };
        s.onerror = () => resolve('refused');
      });
      const status = (p) => p.then((r) => r.status, () => 'blocked');
      const capture = await status(fetch(`http://127.0.0.1:${port}/halden/capture-id`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sessionId: 'EVIL' }) }));
      const cookies = await status(fetch(`http://127.0.0.1:${port}/halden/accept-cookies`, {
        method: 'POST', headers: { 'X-Halden-Accept-Cookies': '1' } }));
      return { socket, capture, cookies };
    }, overlayPort);
    assert.equal(tried.socket, 'refused');
    assert.equal(tried.capture, 403);
    assert.notEqual(tried.cookies, 200);

    // The same requests sent straight, with the other site's origin.
    const origin = 'http://evil.test';
    const socketStatus = await new Promise((resolve) => {
      const s = new WebSocket(`ws://127.0.0.1:${overlayPort}/ws`, { origin });
      s.on('open', () => { s.close(); resolve(101); });
      s.on('unexpected-response', (_req, res) => resolve(res.statusCode));
      s.on('error', () => {});
    });
    assert.equal(socketStatus, 403);
    const capture = await request(`${o.app.overlay}halden/capture-id`, {
      headers: { Origin: origin, 'Content-Type': 'application/json' }, body: '{"sessionId":"EVIL"}' });
    assert.deepEqual(capture, { status: 403, body: 'forbidden\n' });
    const cookies = await request(`${o.app.overlay}halden/accept-cookies`, { headers: { Origin: origin, 'X-Halden-Accept-Cookies': '1' } });
    assert.deepEqual(cookies, { status: 403, body: 'forbidden\n' });

    assert.equal((await o.call('GetConfig')).remoteId, 'AB12');
    assert.deepEqual(await o.events('config:remoteIdUpdated'), []);
    assert.equal(existsSync(consentFile), false);
    // The overlay's own page is let in.
    const own = await request(`${o.app.overlay}halden/accept-cookies`, { headers: { Origin: o.app.overlay.slice(0, -1), 'X-Halden-Accept-Cookies': '1' } });
    assert.equal(own.status, 200);
    assert.equal(existsSync(consentFile), true);
  } finally {
    await page.close();
    await o.stop();
    await site.stop();
  }
});
