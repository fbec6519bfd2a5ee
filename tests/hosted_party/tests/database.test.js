// The hosted party's database on a real PostgreSQL: every procedure called as devices call it
// (role authenticated, the device's claims per call), the rules and their refusal texts, row
// security as the realtime channel and a curious device meet it, and the abuse limits.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { callAs, newDevice, queryAs, startCluster } from '../lib/cluster.js';

let cluster;
let pool;
let db; // one connection, as superuser between calls

before(async () => {
  cluster = await startCluster();
  pool = cluster.pool();
  db = await pool.connect();
});

after(async () => {
  db?.release();
  await pool?.end();
  cluster?.stop();
});

const call = (device, procedure, args) => callAs(db, device, procedure, args);
const read = (device, sql, params) => queryAs(db, device, sql, params);

async function refused(promise, message) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.message, message);
    assert.ok(error.code, 'a refusal carries a code');
    return true;
  });
}

async function device(name) {
  const id = await newDevice(db, { display_name: name });
  const profile = await call(id, 'skelda_register', { display_name: name });
  return { id, name, code: profile.friendCode };
}

async function befriend(a, b) {
  await call(a.id, 'skelda_send_friend_request', { target_code: b.code });
  await call(b.id, 'skelda_respond_friend_request', { requester: a.id, accept_request: true });
}

async function devices(names) {
  const made = [];
  for (const name of names) made.push(await device(name));
  return made;
}

const snapshot = (d) => call(d.id, 'skelda_social_snapshot');
const rid = (d) => d.name.slice(0, 4).toUpperCase().replace(/[^A-Z0-9]/g, 'X').padEnd(4, '0');

describe('procedures as the RPC layer sees them', () => {
  test('the twenty procedures are SECURITY DEFINER with a fixed search_path and argument names as the client sends them', async () => {
    const { rows } = await db.query(`
      select p.proname, p.prosecdef, p.proconfig, coalesce(array_to_string(p.proargnames, ','), '') as args,
        has_function_privilege('anon', p.oid, 'execute') as anon_can,
        has_function_privilege('authenticated', p.oid, 'execute') as device_can
      from pg_proc p join pg_namespace n on n.oid = p.pronamespace
      where n.nspname = 'public' and p.proname like 'skelda\\_%' order by p.proname`);
    const expected = {
      skelda_register: 'display_name', skelda_heartbeat: '', skelda_social_snapshot: '', skelda_set_offline: '',
      skelda_send_friend_request: 'target_code', skelda_respond_friend_request: 'requester,accept_request',
      skelda_cancel_friend_request: 'target_user', skelda_remove_friend: 'target_user',
      skelda_set_display_name: 'display_name', skelda_transfer_leader: 'target_user,party_code',
      skelda_kick_member: 'target_user,party_code', skelda_create_party: 'remote_id',
      skelda_join_party: 'party_code,remote_id', skelda_leave_party: '', skelda_invite_friend: 'target_user',
      skelda_cancel_invite: 'target_user', skelda_respond_invite: 'invite_id,accept_invite,remote_id',
      skelda_send_position: 'map_name,pos_x,pos_y,pos_z,yaw,remote_id',
      skelda_create_waypoint: 'waypoint_id,party_code,map_name,pos_x,pos_z,waypoint_number',
      skelda_delete_waypoint: 'waypoint_id,party_code',
    };
    assert.deepEqual(Object.fromEntries(rows.map((r) => [r.proname, r.args])), expected);
    for (const row of rows) {
      assert.equal(row.prosecdef, true, row.proname);
      assert.deepEqual(row.proconfig, ['search_path=""'], row.proname);
      assert.equal(row.anon_can, false, `${row.proname} is closed to anon`);
      assert.equal(row.device_can, true, row.proname);
    }
  });

  test('without a session or a profile every procedure refuses', async () => {
    await refused(callAs(db, null, 'skelda_social_snapshot'), 'permission denied for function skelda_social_snapshot');
    const unregistered = await newDevice(db);
    await refused(call(unregistered, 'skelda_heartbeat'), 'Register this device with Skelda first.');
    await refused(call(unregistered, 'skelda_create_party', { remote_id: 'ABCD' }), 'Register this device with Skelda first.');
  });
});

describe('profiles', () => {
  test('register gives a unique five-digit friend code, keeps it across registrations and takes the name', async () => {
    const a = await device('Alice');
    const b = await device('Bob');
    assert.match(a.code, /^\d{5}$/);
    assert.notEqual(a.code, b.code);
    const again = await call(a.id, 'skelda_register', { display_name: 'Alicia' });
    assert.equal(again.friendCode, a.code);
    assert.equal((await snapshot(a)).profile.displayName, 'Alicia');
    const blank = await newDevice(db);
    assert.equal((await call(blank, 'skelda_register', { display_name: '   ' })).displayName, 'Player');
  });

  test('display names: 1 to 16 characters, no control characters, anything else stored as written', async () => {
    const d = await device('Named');
    const cases = [
      ['x'.repeat(17), 'Choose a display name between 1 and 16 characters.'],
      ['', 'Choose a display name between 1 and 16 characters.'],
      ['bad\nname', 'A display name cannot contain control characters.'],
      ['bell\u0007', 'A display name cannot contain control characters.'],
    ];
    for (const [name, message] of cases) {
      await refused(call(d.id, 'skelda_set_display_name', { display_name: name }), message);
    }
    for (const name of ["x');drop table--", 'Ünïcødé ñame 16c', '🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊🦊']) {
      await call(d.id, 'skelda_set_display_name', { display_name: name });
      assert.equal((await snapshot(d)).profile.displayName, name);
    }
    await refused(call(d.id, 'skelda_set_display_name', { display_name: 'y'.repeat(100000) }),
      'Choose a display name between 1 and 16 characters.');
  });
});

describe('friends', () => {
  test('request by code, accept: both friend lists; remove from either side', async () => {
    const a = await device('Ann');
    const b = await device('Ben');
    await call(a.id, 'skelda_send_friend_request', { target_code: b.code });
    const inbox = await snapshot(b);
    assert.equal(inbox.incoming.length, 1);
    assert.equal(inbox.incoming[0].clientId, a.id);
    assert.equal(inbox.incoming[0].displayName, 'Ann');
    assert.ok(inbox.incoming[0].id && inbox.incoming[0].sentAt);
    assert.deepEqual((await snapshot(a)).outgoing.map((o) => o.clientId), [b.id]);
    await refused(call(a.id, 'skelda_send_friend_request', { target_code: b.code }),
      'A friend request to this player is already pending.');

    await call(b.id, 'skelda_respond_friend_request', { requester: a.id, accept_request: true });
    await refused(call(b.id, 'skelda_respond_friend_request', { requester: a.id, accept_request: true }),
      'This friend request is no longer pending.');
    const [sa, sb] = [await snapshot(a), await snapshot(b)];
    assert.deepEqual(sa.friends.map((f) => [f.clientId, f.displayName, f.friendCode, f.online, f.inParty]),
      [[b.id, 'Ben', b.code, true, false]]);
    assert.deepEqual(sb.friends.map((f) => f.clientId), [a.id]);
    assert.equal(sa.outgoing.length + sb.incoming.length, 0);
    await refused(call(a.id, 'skelda_send_friend_request', { target_code: b.code }), 'You are already friends.');

    await call(b.id, 'skelda_remove_friend', { target_user: a.id });
    assert.equal((await snapshot(a)).friends.length, 0);
    await refused(call(a.id, 'skelda_remove_friend', { target_user: b.id }), 'That player is not on your friend list.');
  });

  test('decline, cancel and crossing requests', async () => {
    const a = await device('Cat');
    const b = await device('Dan');
    await call(a.id, 'skelda_send_friend_request', { target_code: b.code });
    await call(b.id, 'skelda_respond_friend_request', { requester: a.id, accept_request: false });
    const rows = await read(a.id, 'select status from skelda_friend_requests where from_id = $1', [a.id]);
    assert.deepEqual(rows.map((r) => r.status), ['declined']);

    await call(a.id, 'skelda_send_friend_request', { target_code: b.code });
    await call(a.id, 'skelda_cancel_friend_request', { target_user: b.id });
    assert.equal((await snapshot(b)).incoming.length, 0);
    await refused(call(a.id, 'skelda_cancel_friend_request', { target_user: b.id }),
      'There is no pending friend request to cancel.');

    // B asks A while A's request to B waits: the two become friends at once.
    await call(a.id, 'skelda_send_friend_request', { target_code: b.code });
    await call(b.id, 'skelda_send_friend_request', { target_code: a.code });
    assert.deepEqual((await snapshot(a)).friends.map((f) => f.clientId), [b.id]);
    assert.equal((await snapshot(b)).incoming.length, 0);
  });

  test('friend-code input and lookups', async () => {
    const a = await device('Eve');
    for (const code of ['1234', '123456', 'abcde', "1' or '1'='1", null]) {
      await refused(call(a.id, 'skelda_send_friend_request', { target_code: code }),
        'Ask your friend for their five-digit friend code.');
    }
    await refused(call(a.id, 'skelda_send_friend_request', { target_code: a.code }), 'That is your own friend code.');
    const { rows } = await db.query(`select lpad(n::text, 5, '0') as code from generate_series(0, 99999) n
      where lpad(n::text, 5, '0') not in (select friend_code from skelda_profiles) limit 1`);
    await refused(call(a.id, 'skelda_send_friend_request', { target_code: rows[0].code }),
      'No Skelda device has that friend code.');
  });

  test('code lookups per device per hour are limited, and the hour starts again', async () => {
    const a = await device('Sweeper');
    let lastError;
    for (let n = 0; n < 40 && !lastError; n++) {
      try {
        await call(a.id, 'skelda_send_friend_request', { target_code: String(n).padStart(5, '0') });
      } catch (error) {
        if (error.message.startsWith('Too many')) lastError = error;
      }
    }
    assert.equal(lastError?.message, 'Too many code lookups. Try again in an hour.');
    await refused(call(a.id, 'skelda_join_party', { party_code: '000000', remote_id: '' }),
      'Too many code lookups. Try again in an hour.');
    await db.query(`update skelda_profiles set lookup_window = now() - interval '61 minutes' where user_id = $1`, [a.id]);
    await refused(call(a.id, 'skelda_join_party', { party_code: '000000', remote_id: '' }),
      'No party has that code.');
  });

  test('friend requests per device per hour are limited', async () => {
    const a = await device('Spammer');
    const targets = [];
    for (let n = 0; n < 21; n++) targets.push(await device(`T${n}`));
    for (const t of targets.slice(0, 20)) await call(a.id, 'skelda_send_friend_request', { target_code: t.code });
    await refused(call(a.id, 'skelda_send_friend_request', { target_code: targets[20].code }),
      'Too many friend requests. Try again in an hour.');
  });
});

describe('presence', () => {
  test('online while heartbeats arrive; offline after 60 s without one or at set_offline', async () => {
    const a = await device('Pia');
    const b = await device('Quin');
    await befriend(a, b);
    const onlineOf = async () => (await snapshot(a)).friends[0].online;
    assert.equal(await onlineOf(), true);
    await db.query(`update skelda_presence set last_seen = now() - interval '61 seconds' where user_id = $1`, [b.id]);
    assert.equal(await onlineOf(), false);
    await call(b.id, 'skelda_heartbeat');
    assert.equal(await onlineOf(), true);
    await call(b.id, 'skelda_set_offline');
    assert.equal(await onlineOf(), false);
    await call(b.id, 'skelda_heartbeat');
    assert.equal(await onlineOf(), true);
  });
});

describe('parties', () => {
  test('create, join by code, five members at most, one leader, hand-over to the longest-standing member', async () => {
    const [a, b, c, d, e, f] = await devices(['Lead', 'Two', 'Three', 'Four', 'Five', 'Six']);
    const code = await call(a.id, 'skelda_create_party', { remote_id: 'AAAA' });
    assert.match(code, /^\d{6}$/);
    for (const m of [b, c, d, e]) await call(m.id, 'skelda_join_party', { party_code: code, remote_id: rid(m) });
    await refused(call(f.id, 'skelda_join_party', { party_code: code, remote_id: 'FFFF' }), 'That party is full.');
    const party = (await snapshot(c)).party;
    assert.equal(party.partyCode, code);
    assert.equal(party.isHost, false);
    assert.deepEqual(party.members.map((m) => m.displayName), ['Lead', 'Two', 'Three', 'Four', 'Five']);
    assert.deepEqual(party.members.filter((m) => m.isHost).map((m) => m.clientId), [a.id]);
    assert.equal(party.members[0].remoteId, 'AAAA');
    assert.equal(party.members[0].position, null);

    await call(a.id, 'skelda_leave_party');
    const after = (await snapshot(b)).party;
    assert.equal(after.isHost, true);
    assert.equal(after.members.length, 4);
    // The leader rejoining stands last now.
    await call(a.id, 'skelda_join_party', { party_code: code, remote_id: 'AAAA' });
    await call(b.id, 'skelda_leave_party');
    assert.deepEqual((await snapshot(a)).party.members.filter((m) => m.isHost).map((m) => m.displayName), ['Three']);
  });

  test('party codes: six digits; a friend code or an unknown code joins nothing', async () => {
    const a = await device('Coder');
    for (const code of ['12345', '1234567', ' 123456', '12345a', "' or 1=1 --"]) {
      await refused(call(a.id, 'skelda_join_party', { party_code: code, remote_id: '' }),
        'Enter the six-digit party code, not a friend code.');
    }
    const { rows } = await db.query(`select lpad(n::text, 6, '0') as code from generate_series(0, 999999) n
      where lpad(n::text, 6, '0') not in (select code from skelda_parties) limit 1`);
    await refused(call(a.id, 'skelda_join_party', { party_code: rows[0].code, remote_id: '' }), 'No party has that code.');
    assert.equal((await snapshot(a)).party, null);
  });

  test('the last member leaving deletes the party with its positions, waypoints and invitations', async () => {
    const a = await device('Solo');
    const b = await device('Friend');
    await befriend(a, b);
    const code = await call(a.id, 'skelda_create_party', { remote_id: 'SOLO' });
    await call(a.id, 'skelda_send_position', { map_name: 'customs', pos_x: 1, pos_y: 2, pos_z: 3, yaw: 90, remote_id: 'SOLO' });
    await call(a.id, 'skelda_create_waypoint', { waypoint_id: '00000000-0000-4000-8000-000000000001', party_code: code,
      map_name: 'customs', pos_x: 10, pos_z: 20, waypoint_number: 1 });
    await call(a.id, 'skelda_invite_friend', { target_user: b.id });
    await call(a.id, 'skelda_leave_party');
    const { rows } = await db.query(`select
      (select count(*) from skelda_parties where code = $1)::int as parties,
      (select count(*) from skelda_party_positions where user_id = $2)::int as positions,
      (select count(*) from skelda_party_waypoints where id = '00000000-0000-4000-8000-000000000001')::int as waypoints,
      (select count(*) from skelda_party_invites where to_id = $3 and status = 'pending')::int as invites`, [code, a.id, b.id]);
    assert.deepEqual(rows[0], { parties: 0, positions: 0, waypoints: 0, invites: 0 });
    assert.deepEqual((await snapshot(b)).invites, []);
  });

  test('leader rights: only the leader transfers or kicks, only within the party named', async () => {
    const [a, b, c] = await devices(['Boss', 'Mate', 'Other']);
    const code = await call(a.id, 'skelda_create_party', { remote_id: '' });
    await call(b.id, 'skelda_join_party', { party_code: code, remote_id: '' });
    const otherCode = await call(c.id, 'skelda_create_party', { remote_id: '' });
    await refused(call(b.id, 'skelda_kick_member', { target_user: a.id, party_code: code }),
      'Only the current party leader can kick members.');
    await refused(call(b.id, 'skelda_transfer_leader', { target_user: b.id, party_code: code }),
      'Only the current party leader can change the leader.');
    await refused(call(c.id, 'skelda_kick_member', { target_user: a.id, party_code: code }), 'You are not in that party.');
    await refused(call(a.id, 'skelda_kick_member', { target_user: c.id, party_code: code }),
      'That player is not another member of your party.');
    await refused(call(a.id, 'skelda_kick_member', { target_user: c.id, party_code: otherCode }), 'You are not in that party.');
    await refused(call(a.id, 'skelda_kick_member', { target_user: a.id, party_code: code }),
      'That player is not another member of your party.');

    await call(a.id, 'skelda_transfer_leader', { target_user: b.id, party_code: code });
    assert.equal((await snapshot(b)).party.isHost, true);
    await refused(call(a.id, 'skelda_kick_member', { target_user: b.id, party_code: code }),
      'Only the current party leader can kick members.');
    await call(b.id, 'skelda_kick_member', { target_user: a.id, party_code: code });
    assert.equal((await snapshot(a)).party, null);
    assert.deepEqual((await snapshot(b)).party.members.map((m) => m.clientId), [b.id]);
  });

  test('remote IDs: at most 64 letters, digits, - and _', async () => {
    const a = await device('Rid');
    await refused(call(a.id, 'skelda_create_party', { remote_id: 'x'.repeat(65) }), 'The remote ID is not valid.');
    await refused(call(a.id, 'skelda_create_party', { remote_id: 'AB<script>' }), 'The remote ID is not valid.');
    await call(a.id, 'skelda_create_party', { remote_id: 'A'.repeat(64) });
  });
});

describe('invitations', () => {
  test('only to friends, answered once; accepting joins, declining does not', async () => {
    const [a, b, c] = await devices(['Host', 'Pal', 'Stranger']);
    await befriend(a, b);
    await refused(call(a.id, 'skelda_invite_friend', { target_user: b.id }), 'Create or join a party before inviting friends.');
    const code = await call(a.id, 'skelda_create_party', { remote_id: 'HOST' });
    await refused(call(a.id, 'skelda_invite_friend', { target_user: c.id }), 'You can only invite friends.');
    await call(a.id, 'skelda_invite_friend', { target_user: b.id });
    await refused(call(a.id, 'skelda_invite_friend', { target_user: b.id }), 'An invitation to this friend is already open.');
    assert.deepEqual((await snapshot(a)).sentInvites.map((i) => i.clientId), [b.id]);
    const [invite] = (await snapshot(b)).invites;
    assert.deepEqual([invite.partyCode, invite.fromClientId, invite.fromDisplayName], [code, a.id, 'Host']);
    await refused(call(c.id, 'skelda_respond_invite', { invite_id: invite.id, accept_invite: true, remote_id: '' }),
      'This invitation expired or is no longer pending.');

    await call(b.id, 'skelda_respond_invite', { invite_id: invite.id, accept_invite: true, remote_id: 'PAL1' });
    await refused(call(b.id, 'skelda_respond_invite', { invite_id: invite.id, accept_invite: false, remote_id: '' }),
      'This invitation expired or is no longer pending.');
    assert.equal((await snapshot(b)).party.partyCode, code);
    assert.deepEqual((await snapshot(b)).invites, []);
    assert.deepEqual((await snapshot(a)).sentInvites, []);
    const rows = await read(a.id, 'select status from skelda_party_invites where id = $1', [invite.id]);
    assert.deepEqual(rows, [{ status: 'accepted' }]);
    await refused(call(a.id, 'skelda_invite_friend', { target_user: b.id }), 'That friend is already in your party.');
  });

  test('decline and cancel; an invitation into a party that filled meanwhile is refused', async () => {
    const [a, b, ...others] = await devices(['Full', 'Late', 'M2', 'M3', 'M4', 'M5']);
    await befriend(a, b);
    const code = await call(a.id, 'skelda_create_party', { remote_id: '' });
    await call(a.id, 'skelda_invite_friend', { target_user: b.id });
    let [invite] = (await snapshot(b)).invites;
    await call(b.id, 'skelda_respond_invite', { invite_id: invite.id, accept_invite: false, remote_id: '' });
    assert.equal((await snapshot(b)).party, null);
    await call(a.id, 'skelda_invite_friend', { target_user: b.id });
    await call(a.id, 'skelda_cancel_invite', { target_user: b.id });
    assert.deepEqual((await snapshot(b)).invites, []);
    await refused(call(a.id, 'skelda_cancel_invite', { target_user: b.id }), 'There is no open invitation to cancel.');

    await call(a.id, 'skelda_invite_friend', { target_user: b.id });
    [invite] = (await snapshot(b)).invites;
    for (const m of others) await call(m.id, 'skelda_join_party', { party_code: code, remote_id: '' });
    await refused(call(b.id, 'skelda_respond_invite', { invite_id: invite.id, accept_invite: true, remote_id: '' }),
      'That party is full.');
    await refused(call(a.id, 'skelda_invite_friend', { target_user: b.id }), 'Your party is full.');
  });
});

describe('positions and waypoints', () => {
  async function twoParties() {
    const [a, b, x] = await devices(['Alpha', 'Bravo', 'Xray']);
    const code = await call(a.id, 'skelda_create_party', { remote_id: 'ALFA' });
    await call(b.id, 'skelda_join_party', { party_code: code, remote_id: 'BRAV' });
    const otherCode = await call(x.id, 'skelda_create_party', { remote_id: 'XRAY' });
    return { a, b, x, code, otherCode };
  }

  test('a member\'s position reaches the members, and only them', async () => {
    const { a, b, x } = await twoParties();
    await call(a.id, 'skelda_send_position', { map_name: 'customs', pos_x: 1.5, pos_y: 2, pos_z: -3, yaw: 45, remote_id: 'ALFA' });
    const member = (await snapshot(b)).party.members.find((m) => m.clientId === a.id);
    assert.deepEqual([member.currentMap, member.position], ['customs', { x: 1.5, y: 2, z: -3, rotation: 45 }]);
    assert.equal(JSON.stringify(await snapshot(x)).includes(a.id), false);
    assert.deepEqual(await read(x.id, 'select * from skelda_party_positions where user_id = $1', [a.id]), []);
    assert.equal((await read(b.id, 'select * from skelda_party_positions where user_id = $1', [a.id])).length, 1);
  });

  test('position input: finite, within the map, a known map form; only from members', async () => {
    const { a } = await twoParties();
    const base = { map_name: 'customs', pos_x: 1, pos_y: 2, pos_z: 3, yaw: 0, remote_id: 'ALFA' };
    const cases = [
      [{ pos_x: Infinity }, 'Positions must be finite numbers within the map.'],
      [{ pos_z: NaN }, 'Positions must be finite numbers within the map.'],
      [{ pos_y: 1e8 }, 'Positions must be finite numbers within the map.'],
      [{ map_name: "customs'; --" }, 'The map name is not valid.'],
      [{ map_name: 'm'.repeat(65) }, 'The map name is not valid.'],
      [{ remote_id: 'bad id' }, 'The remote ID is not valid.'],
    ];
    for (const [change, message] of cases) {
      await refused(call(a.id, 'skelda_send_position', { ...base, ...change }), message);
    }
    const loner = await device('Loner');
    await refused(call(loner.id, 'skelda_send_position', base), 'Join a party before sharing your position.');
  });

  test('positions per device per second are limited (the client sends two)', async () => {
    const { a } = await twoParties();
    const base = { map_name: 'woods', pos_x: 1, pos_y: 2, pos_z: 3, yaw: 0, remote_id: 'ALFA' };
    await db.query(`update skelda_profiles set position_window = date_trunc('second', now()), position_count = 4 where user_id = $1`, [a.id]);
    await refused(call(a.id, 'skelda_send_position', base), 'Too many position updates. Slow down.');
    await db.query(`update skelda_profiles set position_window = now() - interval '2 seconds' where user_id = $1`, [a.id]);
    await call(a.id, 'skelda_send_position', base);
  });

  test('waypoints: members only, their party only, validated, at most 100 per party, deleted by members', async () => {
    const { a, b, x, code, otherCode } = await twoParties();
    const wp = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
    const create = (d, args) => call(d.id, 'skelda_create_waypoint', { waypoint_id: wp(1), party_code: code,
      map_name: 'customs', pos_x: 100, pos_z: -50, waypoint_number: 1, ...args });
    await create(a, {});
    const [w] = (await snapshot(b)).waypoints;
    assert.deepEqual(w, { id: wp(1), ownerId: a.id, ownerName: 'Alpha', remoteId: 'ALFA', map: 'customs', x: 100, z: -50, number: 1 });
    assert.deepEqual((await snapshot(x)).waypoints, []);
    assert.deepEqual(await read(x.id, 'select * from skelda_party_waypoints'), []);

    await refused(create(x, { waypoint_id: wp(2) }), 'You are not in that party.');
    await refused(create(a, { waypoint_id: wp(2), party_code: otherCode }), 'You are not in that party.');
    await refused(create(a, {}), 'That waypoint already exists.');
    const cases = [
      [{ map_name: 'moon' }, 'Waypoints can only be placed on a known map.'],
      [{ pos_x: -Infinity }, 'Positions must be finite numbers within the map.'],
      [{ pos_z: 10000001 }, 'Positions must be finite numbers within the map.'],
      [{ waypoint_number: 0 }, 'Waypoint numbers run from 1 to 9999.'],
      [{ waypoint_number: 10000 }, 'Waypoint numbers run from 1 to 9999.'],
    ];
    for (const [change, message] of cases) await refused(create(a, { waypoint_id: wp(3), ...change }), message);

    await call(x.id, 'skelda_delete_waypoint', { waypoint_id: wp(1), party_code: otherCode });
    assert.equal((await snapshot(a)).waypoints.length, 1, 'another party cannot delete it');
    await refused(call(x.id, 'skelda_delete_waypoint', { waypoint_id: wp(1), party_code: code }), 'You are not in that party.');
    await call(b.id, 'skelda_delete_waypoint', { waypoint_id: wp(1), party_code: code });
    assert.deepEqual((await snapshot(a)).waypoints, []);

    for (let n = 1; n <= 100; n++) await create(n % 2 ? a : b, { waypoint_id: wp(100 + n), waypoint_number: n });
    await refused(create(a, { waypoint_id: wp(999) }), 'Your party has 100 waypoints. Delete some before adding more.');
  });
});

describe('row security: what a device can read and write directly', () => {
  const tables = ['skelda_profiles', 'skelda_friend_requests', 'skelda_friendships', 'skelda_presence',
    'skelda_party_members', 'skelda_party_positions', 'skelda_party_invites', 'skelda_parties', 'skelda_party_waypoints'];

  test('anon reads nothing and no device writes any table', async () => {
    const a = await device('Writer');
    for (const table of tables) {
      await refused(read(null, `select * from ${table}`), `permission denied for table ${table}`);
      await refused(read(a.id, `delete from ${table}`), `permission denied for table ${table}`);
      await refused(read(a.id, `update ${table} set created_at = now()`.replace('created_at', table === 'skelda_presence' ? 'last_seen' : table === 'skelda_party_positions' ? 'updated_at' : table === 'skelda_party_members' ? 'joined_at' : 'created_at')),
        `permission denied for table ${table}`);
    }
    await refused(read(a.id, `insert into skelda_party_members (user_id, party_id) select $1, id from skelda_parties limit 1`, [a.id]),
      'permission denied for table skelda_party_members');
  });

  test('a device sees its own rows, its friends\' presence and its party\'s rows, never another party\'s', async () => {
    const [a, b, x, y] = await devices(['Own', 'Buddy', 'Outsider', 'OutMate']);
    await befriend(a, b);
    const code = await call(a.id, 'skelda_create_party', { remote_id: 'OWN1' });
    await call(b.id, 'skelda_join_party', { party_code: code, remote_id: 'BUD1' });
    const xCode = await call(x.id, 'skelda_create_party', { remote_id: 'OUT1' });
    await call(y.id, 'skelda_join_party', { party_code: xCode, remote_id: 'OUT2' });
    await call(x.id, 'skelda_send_position', { map_name: 'woods', pos_x: 1, pos_y: 1, pos_z: 1, yaw: 1, remote_id: 'OUT1' });
    await call(x.id, 'skelda_create_waypoint', { waypoint_id: '00000000-0000-4000-8000-00000000abcd', party_code: xCode,
      map_name: 'woods', pos_x: 1, pos_z: 1, waypoint_number: 1 });

    const ids = (rows, key) => rows.map((r) => r[key]).sort();
    assert.deepEqual(ids(await read(a.id, 'select user_id from skelda_profiles'), 'user_id'), [a.id]);
    assert.deepEqual(ids(await read(a.id, 'select user_id from skelda_presence'), 'user_id'), [a.id, b.id].sort());
    assert.deepEqual(ids(await read(a.id, 'select user_id from skelda_party_members'), 'user_id'), [a.id, b.id].sort());
    assert.deepEqual(ids(await read(a.id, 'select code from skelda_parties'), 'code'), [code]);
    assert.deepEqual(await read(a.id, 'select * from skelda_party_positions'), []);
    assert.deepEqual(await read(a.id, 'select * from skelda_party_waypoints'), []);
    assert.deepEqual(await read(x.id, 'select * from skelda_friend_requests'), []);
    assert.deepEqual(await read(x.id, 'select * from skelda_friendships'), []);
    // The helpers behind the procedures are not reachable.
    await refused(read(a.id, 'select skelda_private.leave_current_party($1)', [x.id]),
      'permission denied for function leave_current_party');
    await refused(read(a.id, 'select skelda_private.enter_party($1, (select id from skelda_parties limit 1), $2)', [a.id, '']),
      'permission denied for function enter_party');
    // Claims name the device; a second "sub" in the arguments does not exist to forge.
    assert.equal((await snapshot(a)).profile.clientId, a.id);
  });
});
