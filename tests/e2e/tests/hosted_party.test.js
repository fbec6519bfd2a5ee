// The hosted party end to end: two skelda -headless with their own data folders, two browser
// contexts, the real database on a private PostgreSQL cluster and the hosted platform's stand-in.
// Friend request → toast → accept; party, invitation → toast → join; a screenshot on one PC reaches
// the other's Squad row and tactical map page; a waypoint placed on one overlay page reaches the
// other's; kick; leave; the platform restarted mid-session; disconnect. Pictures of the Squad screen,
// the toasts and the overlay pages at both sizes.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startCluster } from '../../hosted_party/lib/cluster.js';
import { publishableKey } from '../../hosted_party/lib/devices.js';
import { PlatformStandIn } from '../../hosted_party/lib/standin.js';
import { screenshotName } from '../lib/player.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';
import { launchBrowser, startSkelda, tempDir } from '../lib/skelda.js';
import { at, checkAndCapture } from '../lib/ui.js';
import { startWebMapSite } from '../lib/webmap_site.js';

let cluster;
let standIn;
let browser;
let site;
const players = [];

async function startPlayerPc(name, remoteId) {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'customs');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    setupComplete: true, remoteId, screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'),
    monitorOptions: { debounceTimeMs: 100 }, partySettings: { enabled: true, displayName: name },
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: {
    SKELDA_WEBMAP_REMOTE_URL: remote.url, SKELDA_WEBMAP_SITE_URL: site.url, SKELDA_WEBMAP_ASSETS_URL: site.url,
    SKELDA_SUPABASE_URL: standIn.url, SKELDA_SUPABASE_PUBLISHABLE_KEY: publishableKey,
  } });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(app.url).origin });
  const page = await context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(at(app, '/party'));
  const player = {
    name, app, page, remote, context,
    call: (method, ...args) => page.evaluate(([m, a]) => window.skelda.call(m, ...a), [method, args]),
    takeScreenshot: () => writeFileSync(path.join(shots, screenshotName), 'png bytes'),
    overlayState: async () => (await fetch(`${app.overlay}halden/state`)).json(),
    // One of the overlay's pages in this PC's browser; once its socket to the overlay is open.
    async openOverlayPage(pathname) {
      const overlayPage = await context.newPage();
      const socket = overlayPage.waitForEvent('websocket', (ws) => ws.url().endsWith('/ws'));
      await overlayPage.goto(`${app.overlay}${pathname}`);
      await socket;
      return overlayPage;
    },
    async stop() {
      await context.close().catch(() => {});
      await app.stop();
      await remote.close();
      tmp.remove();
    },
  };
  players.push(player);
  return player;
}

const text = (page, selector) => page.locator(selector).first().textContent();
const toast = (page, title) => page.locator('.toast', { hasText: title });

before(async () => {
  cluster = await startCluster();
  standIn = await new PlatformStandIn({ socketDir: cluster.socketDir, database: cluster.database, publishableKey }).start();
  browser = await launchBrowser();
  site = await startWebMapSite();
});

after(async () => {
  for (const p of players) await p.stop().catch(() => {});
  await browser?.close();
  await site?.stop();
  await standIn?.stop();
  cluster?.stop();
});

test('two PCs: friends, a party, positions and waypoints, kick, leave and disconnect', async () => {
  const alpha = await startPlayerPc('Alpha', 'AAAA');
  const bravo = await startPlayerPc('Bravo', 'BBBB');

  // Both connect at start (party features on, a stored name).
  for (const p of [alpha, bravo]) {
    await p.page.waitForSelector('.live-label:text("Online")', { timeout: 15000 });
    await waitFor(async () => /^\d{5}$/.test((await text(p.page, '[data-testid=friend-code]')) ?? ''), `${p.name}'s friend code`);
  }
  await checkAndCapture(alpha.page, 'squad-connected');
  const bravoCode = await text(bravo.page, '[data-testid=friend-code]');

  // A friend request by code → "Friend Request" toast → Accept → both friend lists.
  await alpha.page.fill('[data-testid=friend-code-input]', bravoCode);
  await alpha.page.click('button:text("Send friend request")');
  await alpha.page.waitForSelector('[data-testid=inbox] >> text=Awaiting their acceptance');
  const request = toast(bravo.page, 'Friend Request');
  await request.waitFor({ timeout: 10000 });
  assert.match(await request.textContent(), /Alpha wants to be friends!/);
  await checkAndCapture(bravo.page, 'squad-toast-friend-request');
  await request.locator('button:text("Accept")').click();
  for (const [p, other] of [[alpha, 'Bravo'], [bravo, 'Alpha']]) {
    await p.page.waitForSelector(`[data-testid=friend-row] >> text=${other}`, { timeout: 10000 });
  }
  await toast(alpha.page, 'Friend Added!').waitFor({ timeout: 10000 });

  // A party, an invitation → "Party Invite" toast → Join Party.
  await alpha.page.click('button:text("Create party")');
  await alpha.page.waitForSelector('[data-testid=party-code]');
  const partyCode = await text(alpha.page, '[data-testid=party-code]');
  assert.match(partyCode, /^\d{6}$/);
  await alpha.page.locator('[data-testid=friend-row]', { hasText: 'Bravo' }).locator('button:text("Invite")').click();
  const invite = toast(bravo.page, 'Party Invite');
  await invite.waitFor({ timeout: 10000 });
  assert.match(await invite.textContent(), /Alpha invited you to their party!/);
  await checkAndCapture(bravo.page, 'squad-toast-party-invite');
  await invite.locator('button:text("Join Party")').click();
  for (const p of [alpha, bravo]) {
    await waitFor(async () => (await text(p.page, '[data-testid=party-count]')) === '2 / 5', `${p.name} in a party of two`);
  }
  await checkAndCapture(alpha.page, 'squad-party-leader');

  // A screenshot on Alpha's PC reaches Bravo's Squad row and Bravo's tactical map page.
  for (const p of [alpha, bravo]) assert.equal(await p.call('StartIntegration'), null);
  assert.equal(await bravo.call('SetManualMapOverride', 'bigmap'), null);
  const tacticalMap = await bravo.openOverlayPage('halden/map');
  await tacticalMap.waitForSelector('#status-text:text("Connected to Skelda")');
  alpha.takeScreenshot();
  await bravo.page.locator('[data-testid=member-row]', { hasText: 'Alpha' }).locator('text=Customs').waitFor({ timeout: 15000 });
  await tacticalMap.locator('.member .name', { hasText: 'Alpha' }).waitFor({ timeout: 10000 });
  assert.equal(await tacticalMap.textContent('#online'), '1 online');
  assert.equal(await tacticalMap.$eval('#map-select', (s) => s.value), 'customs');
  // At the published position.
  const marker = (await bravo.overlayState()).partyPositions.AAAA;
  assert.deepEqual([marker.displayName, marker.map, marker.position.x, marker.position.z], ['Alpha', 'customs', 120.5, -310.75]);
  await checkAndCapture(bravo.page, 'squad-party-member');
  await checkAndCapture(tacticalMap, 'hosted-party-tactical-map');

  // A waypoint placed with a right-click on Alpha's web map page appears on Bravo's, with its owner.
  const [alphaWebMap, bravoWebMap] = await Promise.all([
    alpha.openOverlayPage('map/customs?connection=AAAA'), bravo.openOverlayPage('map/customs?connection=BBBB')]);
  await bravoWebMap.locator('.skelda-party-name', { hasText: 'Alpha' }).waitFor({ timeout: 10000 });
  await alphaWebMap.waitForSelector('.leaflet-image-layer');
  await alphaWebMap.mouse.click(640, 400, { button: 'right' });
  await alphaWebMap.waitForSelector('#skelda-waypoint-notice:text("Waypoint updated for your squad")', { timeout: 10000 });
  await bravoWebMap.waitForSelector('.skelda-waypoint-owner:text("Alpha")', { timeout: 10000 });
  assert.equal(await bravoWebMap.textContent('.skelda-waypoint-pin span'), '1');
  const [waypoint] = (await bravo.overlayState()).sharedWaypoints.waypoints;
  assert.deepEqual([waypoint.ownerName, waypoint.map, waypoint.number], ['Alpha', 'customs', 1]);
  await bravoWebMap.mouse.move(10, 790);
  await checkAndCapture(bravoWebMap, 'hosted-party-shared-waypoint');

  // Kick from the member menu.
  await alpha.page.locator('[data-testid=member-row]', { hasText: 'Bravo' }).locator('button[aria-haspopup=menu]').click();
  await alpha.page.waitForSelector('[data-testid=member-menu]');
  assert.equal(await alpha.page.evaluate(() => document.activeElement?.textContent), 'Make leader');
  await alpha.page.keyboard.press('ArrowDown');
  await alpha.page.keyboard.press('Enter');
  await waitFor(async () => (await text(bravo.page, '[data-testid=party-count]')) === 'NOT IN A PARTY', 'Bravo kicked');
  await checkAndCapture(bravo.page, 'squad-not-in-party');

  // Back by a pasted code, then leave. A code with a prefix is refused with the digit count; the
  // code with blanks around it fills in its six digits; a typed letter never shows.
  const joinField = bravo.page.locator('[data-testid=join-code]');
  const joinButton = bravo.page.locator('button:text("Join party")');
  const paste = (value) => joinField.evaluate((input, v) => {
    const data = new DataTransfer();
    data.setData('text/plain', v);
    input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, value);
  await paste(`P-${partyCode}`);
  await bravo.page.waitForSelector('[role=alert]:text("Enter exactly 6 digits, without a prefix.")');
  assert.equal(await joinField.inputValue(), '');
  assert.equal(await joinButton.isDisabled(), true);
  await joinField.pressSequentially('12a');
  assert.equal(await joinField.inputValue(), '12');
  await joinField.fill('');
  await paste(`  ${partyCode}\n`);
  await waitFor(async () => (await joinField.inputValue()) === partyCode, 'the pasted party code');
  assert.equal(await bravo.page.locator('[role=alert]:text("Enter exactly")').count(), 0);
  await joinButton.click();
  await waitFor(async () => (await text(bravo.page, '[data-testid=party-count]')) === '2 / 5', 'Bravo back');
  await bravo.page.click('button:text("Leave party")');
  await waitFor(async () => (await text(alpha.page, '[data-testid=party-count]')) === '1 / 5', 'Bravo left');
  await bravo.page.fill('[data-testid=join-code]', partyCode);
  await bravo.page.click('button:text("Join party")');
  await waitFor(async () => (await text(alpha.page, '[data-testid=party-count]')) === '2 / 5', 'Bravo joined again');

  // The platform restarts mid-session: each client finds it gone (its change channel drops, or a
  // heartbeat fails) and shows itself disconnected; the next heartbeat that succeeds reconnects it,
  // back in the same party. Heartbeats are 20 s apart, so each wait allows two of them.
  const platformPort = standIn.port;
  await standIn.stop();
  await Promise.all([alpha, bravo].map((p) => p.page.waitForSelector('h1:text("Play together")', { timeout: 45000 })));
  await standIn.start(platformPort);
  await Promise.all([alpha, bravo].map(async (p) => {
    await p.page.waitForSelector('.live-label:text("Online")', { timeout: 60000 });
    await waitFor(async () => (await text(p.page, '[data-testid=party-count]')) === '2 / 5', `${p.name} back in the party`, 30000);
  }));

  // Bravo's overlay shows Alpha; disconnecting Bravo hands its backend an inactive state, and its
  // overlay pages drop every member and the shared waypoint.
  await tacticalMap.locator('.member .name', { hasText: 'Alpha' }).waitFor({ timeout: 10000 });
  await bravo.page.click('button:text("Disconnect")');
  await bravo.page.waitForSelector('h1:text("Play together")');
  const state = await bravo.overlayState();
  assert.deepEqual(Object.keys(state.partyPositions), []);
  assert.equal(state.sharedWaypoints.active, false);
  await tacticalMap.waitForFunction(() => document.querySelectorAll('.member').length === 0);
  assert.equal(await tacticalMap.textContent('#online'), '0 online');
  await bravoWebMap.waitForFunction(() => document.querySelectorAll('.skelda-waypoint-pin, .halden-party-marker').length === 0);
  await checkAndCapture(bravo.page, 'squad-disconnected');
  // Alpha sees Bravo go offline in the friend list once the snapshot shows it.
  await alpha.page.locator('[data-testid=friend-row]', { hasText: 'Bravo' }).locator('text=In your party').waitFor();
});
