// A private PostgreSQL cluster for the hosted-party tests: created in a temporary folder, listening
// only on a Unix socket there, loaded with the test bootstrap (what the hosted platform provides),
// every migration in file-name order, and the realtime stand-in's change feed.
//
// initdb refuses to run as root, so as root the cluster belongs to the `postgres` user and every
// server command runs through runuser.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
const migrationsDir = path.join(repoRoot, 'backend/migrations');
const sqlDir = path.join(here, '../sql');

function serverBinDir() {
  const base = '/usr/lib/postgresql';
  const versions = fs.existsSync(base) ? fs.readdirSync(base).sort((a, b) => Number(b) - Number(a)) : [];
  for (const version of versions) {
    const dir = path.join(base, version, 'bin');
    if (fs.existsSync(path.join(dir, 'initdb'))) return dir;
  }
  throw new Error('PostgreSQL server binaries not found; run scripts/setup');
}

function asOwner(command, args, options = {}) {
  if (process.getuid && process.getuid() === 0) {
    return execFileSync('runuser', ['-u', 'postgres', '--', command, ...args], options);
  }
  return execFileSync(command, args, options);
}

export function migrationFiles() {
  return fs.readdirSync(migrationsDir).filter((name) => /^\d{4}_[a-z0-9_]+\.sql$/.test(name)).sort()
    .map((name) => path.join(migrationsDir, name));
}

// Starts a cluster and loads it; answers { socketDir, database, pool(options), stop() }.
export async function startCluster({ database = 'skelda' } = {}) {
  const bin = serverBinDir();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'skelda-pg-'));
  const dataDir = path.join(root, 'data');
  fs.chmodSync(root, 0o755);
  if (process.getuid && process.getuid() === 0) execFileSync('chown', ['postgres:postgres', root]);
  asOwner(path.join(bin, 'initdb'), ['-D', dataDir, '-U', 'postgres', '--auth=trust', '-E', 'UTF8',
    '--locale=C.UTF-8'], { stdio: 'pipe' });
  const serverOptions = `-c listen_addresses='' -k ${root} -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200`;
  asOwner(path.join(bin, 'pg_ctl'), ['-D', dataDir, '-l', path.join(root, 'server.log'), '-o', serverOptions,
    '-w', 'start'], { stdio: 'pipe' });
  const stop = () => {
    try {
      asOwner(path.join(bin, 'pg_ctl'), ['-D', dataDir, '-m', 'immediate', '-w', 'stop'], { stdio: 'pipe' });
    } catch { /* already stopped */ }
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    const admin = new pg.Client({ host: root, user: 'postgres', database: 'postgres' });
    await admin.connect();
    await admin.query(`create database ${database}`);
    await admin.end();
    const psql = (file) => execFileSync('psql', ['-v', 'ON_ERROR_STOP=1', '-q', '-h', root, '-U', 'postgres',
      '-d', database, '-f', file], { stdio: 'pipe' });
    psql(path.join(sqlDir, 'bootstrap.sql'));
    for (const file of migrationFiles()) psql(file);
    psql(path.join(sqlDir, 'realtime_feed.sql'));
  } catch (error) {
    stop();
    throw new Error(`cluster setup failed: ${error.stderr ? error.stderr.toString() : error.message}`);
  }
  return {
    socketDir: root,
    database,
    pool: (options = {}) => new pg.Pool({ host: root, user: 'postgres', database, max: 10, ...options }),
    stop,
  };
}

// Calls a procedure as a signed-in device would through the RPC layer: role authenticated and
// the device's claims, for that call only.
export async function callAs(client, userId, procedure, args = {}) {
  const names = Object.keys(args);
  const list = names.map((name, i) => `${name} => $${i + 1}`).join(', ');
  const claims = userId ? { sub: userId, role: 'authenticated', is_anonymous: true } : { role: 'anon' };
  await client.query('begin');
  try {
    await client.query(`select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)`,
      [userId ? 'authenticated' : 'anon', JSON.stringify(claims)]);
    const result = await client.query(`select public.${procedure}(${list}) as result,
      current_setting('response.status', true) as status`, names.map((n) => args[n]));
    await client.query('commit');
    const { result: value, status } = result.rows[0];
    // As the RPC layer does: a procedure that sets an error status answers its result as the error.
    if (status && Number(status) >= 400) throw Object.assign(new Error(value?.message ?? `status ${status}`), value ?? {});
    return value;
  } catch (error) {
    await client.query('rollback');
    throw error;
  }
}

// Runs any statement as a device (role authenticated with its claims) to probe direct access.
export async function queryAs(client, userId, sql, params = []) {
  const claims = userId ? { sub: userId, role: 'authenticated' } : { role: 'anon' };
  await client.query('begin');
  try {
    await client.query(`select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)`,
      [userId ? 'authenticated' : 'anon', JSON.stringify(claims)]);
    const result = await client.query(sql, params);
    await client.query('commit');
    return result.rows;
  } catch (error) {
    await client.query('rollback');
    throw error;
  }
}

export async function newDevice(client, meta = {}) {
  const { rows } = await client.query(
    'insert into auth.users (raw_user_meta_data) values ($1) returning id', [JSON.stringify(meta)]);
  return rows[0].id;
}
