// Hosted party on the real database: 1,000 devices in 200 parties of five on a private
// PostgreSQL cluster. Reports, each against a baseline run the same way in the same run:
//   1. skelda_social_snapshot p50/p99 against a trivial SECURITY DEFINER function;
//   2. skelda_send_position calls per second against the trivial function's;
//   3. one position change's delivery through the platform stand-in to four party members
//      (supabase-js on the realtime channel) against the same call's own RPC round trip.
// Usage: node bench/hosted_party/run.mjs [calls=2000]  (needs `npm ci` in tests/hosted_party)

import { performance } from 'node:perf_hooks';
import { callAs, startCluster } from '../../tests/hosted_party/lib/cluster.js';
import { closeDevices, publishableKey, signedInDevice, until, watchTables } from '../../tests/hosted_party/lib/devices.js';
import { PlatformStandIn } from '../../tests/hosted_party/lib/standin.js';

const calls = Number(process.argv[2] ?? 2000);
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (v) => `${v.toFixed(3)} ms`;

const cluster = await startCluster({ database: 'bench' });
const pool = cluster.pool({ max: 8 });
try {
  const db = await pool.connect();
  // 1,000 registered devices, 200 parties of five with positions, each member friends with the others.
  await db.query(`
    insert into auth.users (id) select gen_random_uuid() from generate_series(1, 1000);
    insert into skelda_profiles (user_id, display_name, friend_code)
      select id, 'Device ' || n, lpad(n::text, 5, '0') from (select id, row_number() over (order by id) n from auth.users) u;
    insert into skelda_presence (user_id, online, last_seen) select user_id, true, now() from skelda_profiles;
    insert into skelda_parties (code, leader_id)
      select lpad((100000 + g)::text, 6, '0'), (select user_id from skelda_profiles where friend_code = lpad((g * 5 - 4)::text, 5, '0'))
      from generate_series(1, 200) g;
    insert into skelda_party_members (user_id, party_id, remote_id)
      select p.user_id, pa.id, 'R' || p.friend_code from skelda_profiles p
      join skelda_parties pa on pa.code = lpad((100000 + (p.friend_code::int + 4) / 5)::text, 6, '0')
      order by p.friend_code;
    insert into skelda_party_positions (user_id, party_id, map_name, pos_x, pos_y, pos_z, yaw, remote_id)
      select user_id, party_id, 'customs', 1, 2, 3, 90, remote_id from skelda_party_members;
    insert into skelda_friendships (user_id, friend_id)
      select a.user_id, b.user_id from skelda_party_members a join skelda_party_members b
      on a.party_id = b.party_id and a.user_id <> b.user_id;
    insert into skelda_party_waypoints (id, party_id, owner_id, map_name, pos_x, pos_z, waypoint_number)
      select gen_random_uuid(), party_id, user_id, 'customs', 10, 20, 1 from skelda_party_members;
    create schema bench;
    grant usage on schema bench to authenticated;
    create function bench.trivial() returns jsonb language sql stable security definer set search_path = '' as
      $$ select jsonb_build_object('clientId', auth.uid()) $$;
    grant execute on function bench.trivial() to authenticated;
    analyze;`);
  const { rows: devices } = await db.query('select user_id from skelda_party_members order by joined_seq');
  const ids = devices.map((r) => r.user_id);

  const timeCalls = async (fn) => {
    const times = [];
    for (let i = 0; i < calls; i++) {
      const start = performance.now();
      await fn(ids[i % ids.length], i);
      times.push(performance.now() - start);
    }
    return times;
  };
  // The baseline is called exactly as the procedures are: a transaction, the role and claims, one select.
  const callTrivial = async (id) => {
    await db.query('begin');
    await db.query(`select set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)`,
      [JSON.stringify({ sub: id, role: 'authenticated' })]);
    await db.query('select bench.trivial() as result, current_setting(\'response.status\', true) as status');
    await db.query('commit');
  };
  await timeCalls(callTrivial); // warm-up
  await timeCalls((id) => callAs(db, id, 'skelda_social_snapshot'));
  const base = await timeCalls(callTrivial);
  const snap = await timeCalls((id) => callAs(db, id, 'skelda_social_snapshot'));
  console.log(`skelda_social_snapshot (${calls} calls, 1,000 devices in 200 parties): p50 ${ms(percentile(snap, 50))}, p99 ${ms(percentile(snap, 99))}`);
  console.log(`trivial SECURITY DEFINER baseline: p50 ${ms(percentile(base, 50))}, p99 ${ms(percentile(base, 99))}`);
  console.log(`ratio p50 ${(percentile(snap, 50) / percentile(base, 50)).toFixed(2)}, p99 ${(percentile(snap, 99) / percentile(base, 99)).toFixed(2)}`);

  // Throughput on four connections; each device sends once per round, inside its allowance.
  const throughput = async (fn) => {
    const clients = await Promise.all([1, 2, 3, 4].map(() => pool.connect()));
    const start = performance.now();
    let next = 0;
    await Promise.all(clients.map(async (client) => {
      while (next < calls) {
        const i = next++;
        await fn(client, ids[i % ids.length], i);
      }
    }));
    const seconds = (performance.now() - start) / 1000;
    clients.forEach((c) => c.release());
    return calls / seconds;
  };
  const send = (client, id, i) => callAs(client, id, 'skelda_send_position',
    { map_name: 'customs', pos_x: i, pos_y: 2, pos_z: 3, yaw: 90, remote_id: 'R' });
  const trivialOn = async (client, id) => {
    await client.query('begin');
    await client.query(`select set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)`,
      [JSON.stringify({ sub: id, role: 'authenticated' })]);
    await client.query('select bench.trivial()');
    await client.query('commit');
  };
  await new Promise((r) => setTimeout(r, 1100));
  const sendRate = await throughput(send);
  const baseRate = await throughput(trivialOn);
  console.log(`skelda_send_position: ${sendRate.toFixed(0)} calls/s on 4 connections; trivial baseline ${baseRate.toFixed(0)} calls/s; ratio ${(sendRate / baseRate).toFixed(2)}`);
  db.release();

  // Delivery through the stand-in to four members.
  const standIn = await new PlatformStandIn({ socketDir: cluster.socketDir, database: cluster.database, publishableKey }).start();
  try {
    const sender = await signedInDevice(standIn.url, 'Sender');
    const code = await sender.rpc('skelda_create_party', { remote_id: 'SEND' });
    const members = [];
    for (let i = 0; i < 4; i++) {
      const m = await signedInDevice(standIn.url, `Member${i}`);
      await m.rpc('skelda_join_party', { party_code: code, remote_id: `M${i}` });
      members.push(m);
    }
    const watchers = members.map((m) => watchTables(m));
    await Promise.all(watchers.map((w) => w.subscribed));
    const delivery = [];
    const roundTrip = [];
    for (let n = 0; n < 60; n++) {
      const x = 1000 + n;
      const start = performance.now();
      await sender.rpc('skelda_send_position', { map_name: 'customs', pos_x: x, pos_y: 0, pos_z: 0, yaw: 0, remote_id: 'SEND' });
      roundTrip.push(performance.now() - start);
      await Promise.all(watchers.map((w) => until(() => w.changes.some((c) => c.table === 'skelda_party_positions' && c.new.pos_x === x),
        { what: 'the position', timeout: 5000 }).then(() => delivery.push(performance.now() - start))));
      await new Promise((r) => setTimeout(r, 260));
    }
    console.log(`position change to 4 members through the stand-in: p50 ${ms(percentile(delivery, 50))}, p99 ${ms(percentile(delivery, 99))} (from the call)`);
    console.log(`the call's own RPC round trip: p50 ${ms(percentile(roundTrip, 50))}, p99 ${ms(percentile(roundTrip, 99))}; ratio p50 ${(percentile(delivery, 50) / percentile(roundTrip, 50)).toFixed(2)}`);
  } finally {
    await closeDevices();
    await standIn.stop();
  }
} finally {
  await pool.end();
  cluster.stop();
}
