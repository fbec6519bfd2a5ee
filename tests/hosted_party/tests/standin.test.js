// The platform stand-in with the real client library: anonymous sign-up, refresh, the RPC
// layer's answers and errors, and realtime changes delivered only to devices that may read them.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startCluster } from '../lib/cluster.js';
import { closeDevices, publishableKey, signedInDevice, until, watchTables } from '../lib/devices.js';
import { PlatformStandIn, signToken } from '../lib/standin.js';

let cluster;
let standIn;

before(async () => {
  cluster = await startCluster();
  standIn = await new PlatformStandIn({ socketDir: cluster.socketDir, database: cluster.database, publishableKey,
    tokenLifetimeSeconds: 92 }).start();
});

after(async () => {
  await closeDevices();
  await standIn?.stop();
  cluster?.stop();
});

describe('auth and RPC', () => {
  test('anonymous sign-up gives a device that the procedures know by its user ID', async () => {
    const a = await signedInDevice(standIn.url, 'Alpha');
    const snapshot = await a.rpc('skelda_social_snapshot');
    assert.equal(snapshot.profile.clientId, a.id);
    assert.equal(snapshot.profile.displayName, 'Alpha');
    const code = await a.rpc('skelda_create_party', { remote_id: 'ALFA' });
    assert.match(code, /^\d{6}$/);
    assert.equal(await a.rpc('skelda_heartbeat'), null);
  });

  test('errors come back in the RPC layer\'s shape; an unknown procedure is PGRST202', async () => {
    const a = await signedInDevice(standIn.url, 'Errors');
    const missing = await a.client.rpc('skelda_no_such_thing', {});
    assert.equal(missing.error.code, 'PGRST202');
    assert.equal(missing.status, 404);
    const wrongArgs = await a.client.rpc('skelda_join_party', { code: '123456' });
    assert.equal(wrongArgs.error.code, 'PGRST202');
    const refused = await a.client.rpc('skelda_join_party', { party_code: '12345', remote_id: '' });
    assert.deepEqual([refused.error.code, refused.error.message], ['22023', 'Enter the six-digit party code, not a friend code.']);
    const notFound = await a.client.rpc('skelda_send_friend_request', { target_code: '99999' });
    assert.equal(notFound.status, 404);
    assert.ok(['No Skelda device has that friend code.', 'You are already friends.', 'That is your own friend code.']
      .includes(notFound.error.message) || notFound.error === null);
  });

  test('tokens: a forged or expired token is refused; an expiring session refreshes without the caller noticing', async () => {
    const a = await signedInDevice(standIn.url, 'Tokens');
    const forged = signToken('not-the-secret', { sub: a.id, role: 'authenticated', exp: Math.floor(Date.now() / 1000) + 60 });
    const call = (token) => fetch(`${standIn.url}/rest/v1/rpc/skelda_social_snapshot`, { method: 'POST',
      headers: { apikey: publishableKey, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: '{}' });
    assert.equal((await call(forged)).status, 401);
    const anonymous = await call(publishableKey);
    assert.equal(anonymous.status, 401);
    assert.equal((await anonymous.json()).message, 'permission denied for function skelda_social_snapshot');

    // 92 s tokens fall inside the library's 90 s refresh margin after two seconds.
    const before = (await a.client.auth.getSession()).data.session.access_token;
    await new Promise((r) => setTimeout(r, 2200));
    const snapshot = await a.rpc('skelda_social_snapshot');
    assert.equal(snapshot.profile.clientId, a.id);
    const afterToken = (await a.client.auth.getSession()).data.session.access_token;
    assert.notEqual(afterToken, before);
  });
});

describe('realtime', () => {
  test('a change reaches the devices whose row security shows them the row, and no one else', async () => {
    const a = await signedInDevice(standIn.url, 'Sender');
    const b = await signedInDevice(standIn.url, 'Receiver');
    const x = await signedInDevice(standIn.url, 'Outsider');
    const watched = [a, b, x].map((d) => watchTables(d));
    await Promise.all(watched.map((w) => w.subscribed));
    const [wa, wb, wx] = watched;
    const bCode = (await b.rpc('skelda_social_snapshot')).profile.friendCode;
    await a.rpc('skelda_send_friend_request', { target_code: bCode });
    const requestTo = (w) => w.changes.find((c) => c.table === 'skelda_friend_requests' && c.new.to_id === b.id);
    await until(() => requestTo(wa) && requestTo(wb), { what: 'the request on both channels' });
    assert.equal(requestTo(wb).new.from_id, a.id);
    assert.equal(requestTo(wb).new.status, 'pending');

    await b.rpc('skelda_respond_friend_request', { requester: a.id, accept_request: true });
    await until(() => wa.changes.some((c) => c.table === 'skelda_friend_requests' && c.new.status === 'accepted'),
      { what: 'the acceptance' });

    const code = await a.rpc('skelda_create_party', { remote_id: 'SEND' });
    await b.rpc('skelda_join_party', { party_code: code, remote_id: 'RECV' });
    await a.rpc('skelda_send_position', { map_name: 'customs', pos_x: 1, pos_y: 2, pos_z: 3, yaw: 4, remote_id: 'SEND' });
    await until(() => wb.changes.some((c) => c.table === 'skelda_party_positions' && c.new.user_id === a.id),
      { what: 'the position at the member' });
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(wx.changes.filter((c) => c.eventType !== 'DELETE'), [], 'the outsider saw nothing');
    assert.equal(standIn.deliveries.some((d) => d.userId === x.id && d.type !== 'DELETE'), false);
    for (const w of watched) await w.channel.unsubscribe();
  });
});
