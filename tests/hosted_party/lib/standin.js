// A local stand-in for the hosted platform, for tests only. It speaks the parts of the platform's
// interfaces that @supabase/supabase-js uses, so the real client library runs unmodified against
// the real database:
//
// - auth: anonymous sign-up (POST /auth/v1/signup) and token refresh
//   (POST /auth/v1/token?grant_type=refresh_token), issuing HS256-signed access tokens;
// - RPC: POST /rest/v1/rpc/<name> calls public.<name> as the caller (role and claims set for that
//   call only), answering errors in the RPC layer's shape {code, message, details, hint}, with
//   PGRST202 for a procedure that does not exist and PGRST301/PGRST303 for a missing or bad token;
// - realtime: the Phoenix channel protocol (vsn 2.0.0) on /realtime/v1/websocket with
//   postgres_changes bindings, fed by the test bootstrap's NOTIFY feed. A row that is inserted or
//   updated reaches a subscriber only when that subscriber's row security lets it read the row;
//   deletions carry only the primary key, as the platform sends them.
//
// Everything binds 127.0.0.1. Tokens survive a restart of the stand-in (they are signed, not kept).

import crypto from 'node:crypto';
import http from 'node:http';
import pg from 'pg';
import { WebSocketServer } from 'ws';

const base64url = (value) => Buffer.from(value).toString('base64url');

export function signToken(secret, claims) {
  const head = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = base64url(JSON.stringify(claims));
  const signature = crypto.createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${signature}`;
}

// Answers the claims of a valid, unexpired token, else null.
export function verifyToken(secret, token, now = Date.now()) {
  const parts = String(token || '').split('.');
  if (parts.length !== 3) return null;
  const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
  let claims;
  try { claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8')); } catch { return null; }
  if (typeof claims.exp !== 'number' || claims.exp * 1000 <= now) return null;
  return claims;
}

const corsHeaders = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PATCH, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'authorization, apikey, content-type, x-client-info, prefer, accept-profile, content-profile, x-supabase-api-version',
  'Access-Control-Max-Age': '600',
};

function send(res, status, body) {
  const headers = { ...corsHeaders };
  if (body === undefined) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, { ...headers, 'Content-Type': 'application/json; charset=utf-8' });
  res.end(text);
}

function readBody(req, limit = 64 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) { reject(Object.assign(new Error('body too large'), { status: 413 })); req.destroy(); return; }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// HTTP status the RPC layer answers for a database error code.
function statusOfError(code, signedIn) {
  if (code === '42501') return signedIn ? 403 : 401;
  if (code === '42883' || code === 'P0002') return 404;
  if (code === '23505' || code === '23503') return 409;
  return 400;
}

export class PlatformStandIn {
  // options: socketDir and database of the cluster, publishableKey, jwtSecret, tokenLifetimeSeconds.
  constructor({ socketDir, database, publishableKey, jwtSecret = crypto.randomBytes(32).toString('hex'),
    tokenLifetimeSeconds = 3600 }) {
    this.socketDir = socketDir;
    this.database = database;
    this.publishableKey = publishableKey;
    this.jwtSecret = jwtSecret;
    this.tokenLifetimeSeconds = tokenLifetimeSeconds;
    this.subscriptions = new Set();
    this.calls = [];
    this.deliveries = [];
    this.failNext = new Map(); // procedure -> error record to answer once (tests of failure paths)
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  async start(port = 0) {
    this.pool = new pg.Pool({ host: this.socketDir, user: 'postgres', database: this.database, max: 8 });
    this.listener = new pg.Client({ host: this.socketDir, user: 'postgres', database: this.database });
    await this.listener.connect();
    this.listener.on('notification', (message) => { void this.onChange(message.payload); });
    await this.listener.query('listen skelda_realtime');
    this.procedures = await this.loadProcedures();
    this.primaryKeys = await this.loadPrimaryKeys();

    this.server = http.createServer((req, res) => { void this.onRequest(req, res); });
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 });
    this.server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname !== '/realtime/v1/websocket' || url.searchParams.get('apikey') !== this.publishableKey) {
        socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.onSocket(ws));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  async stop() {
    for (const ws of this.wss?.clients ?? []) ws.terminate();
    this.subscriptions.clear();
    // Connections kept alive by running clients are cut, or closing would wait for them.
    const closed = new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
    this.server?.closeAllConnections();
    await closed;
    await this.listener?.end().catch(() => {});
    await this.pool?.end().catch(() => {});
    this.server = null;
  }

  async loadProcedures() {
    const { rows } = await this.pool.query(`
      select p.proname, coalesce(p.proargnames, '{}') as names, format_type(p.prorettype, null) as returns,
        array(select format_type(t, null) from unnest(p.proargtypes) t) as types
      from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname = 'public'`);
    return new Map(rows.map((r) => [r.proname, { names: r.names, types: r.types, returns: r.returns }]));
  }

  async loadPrimaryKeys() {
    const { rows } = await this.pool.query(`
      select c.relname as table, array_agg(a.attname::text order by a.attnum) as columns
      from pg_index i join pg_class c on c.oid = i.indrelid join pg_namespace n on n.oid = c.relnamespace
      join pg_attribute a on a.attrelid = c.oid and a.attnum = any(i.indkey)
      where i.indisprimary and n.nspname = 'public' group by c.relname`);
    return new Map(rows.map((r) => [r.table, r.columns]));
  }

  // The caller of an HTTP request: { ok, claims } or { ok: false, status, error }.
  caller(req) {
    if (req.headers.apikey !== this.publishableKey) {
      return { ok: false, status: 401, error: { code: 'PGRST301', message: 'Invalid API key', details: null, hint: null } };
    }
    const auth = req.headers.authorization || '';
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    if (!token || token === this.publishableKey) return { ok: true, claims: { role: 'anon' } };
    const claims = verifyToken(this.jwtSecret, token);
    if (!claims) {
      return { ok: false, status: 401, error: { code: 'PGRST303', message: 'JWT expired', details: null, hint: null } };
    }
    return { ok: true, claims };
  }

  issueSession(userId, meta) {
    const now = Math.floor(Date.now() / 1000);
    const claims = { sub: userId, role: 'authenticated', aud: 'authenticated', is_anonymous: true,
      iat: now, exp: now + this.tokenLifetimeSeconds, session_id: crypto.randomUUID() };
    const refresh = signToken(this.jwtSecret, { sub: userId, kind: 'refresh', exp: now + 30 * 24 * 3600,
      nonce: crypto.randomUUID() });
    const user = { id: userId, aud: 'authenticated', role: 'authenticated', is_anonymous: true,
      user_metadata: meta, app_metadata: {}, created_at: new Date().toISOString() };
    return { access_token: signToken(this.jwtSecret, claims), token_type: 'bearer',
      expires_in: this.tokenLifetimeSeconds, expires_at: claims.exp, refresh_token: refresh, user };
  }

  async onRequest(req, res) {
    try {
      if (req.method === 'OPTIONS') {
        // Preflight: whatever headers the library asks for.
        res.writeHead(204, { ...corsHeaders,
          'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || corsHeaders['Access-Control-Allow-Headers'] });
        return res.end();
      }
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'POST' && url.pathname === '/auth/v1/signup') return await this.signUp(req, res);
      if (req.method === 'POST' && url.pathname === '/auth/v1/token') return await this.refresh(req, res, url);
      if (req.method === 'POST' && url.pathname === '/auth/v1/logout') return send(res, 204);
      if (req.method === 'POST' && url.pathname.startsWith('/rest/v1/rpc/')) {
        return await this.rpc(req, res, decodeURIComponent(url.pathname.slice('/rest/v1/rpc/'.length)));
      }
      return send(res, 404, { code: 'PGRST125', message: 'Invalid path specified in request URL', details: null, hint: null });
    } catch (error) {
      return send(res, error.status || 500, { code: 'PGRST000', message: error.message, details: null, hint: null });
    }
  }

  async signUp(req, res) {
    if (req.headers.apikey !== this.publishableKey) return send(res, 401, { code: 401, error_code: 'no_authorization', msg: 'Invalid API key' });
    const body = JSON.parse((await readBody(req)) || '{}');
    const meta = body && typeof body.data === 'object' && body.data ? body.data : {};
    const { rows } = await this.pool.query(
      'insert into auth.users (raw_user_meta_data) values ($1) returning id', [JSON.stringify(meta)]);
    return send(res, 200, this.issueSession(rows[0].id, meta));
  }

  async refresh(req, res, url) {
    if (url.searchParams.get('grant_type') !== 'refresh_token') {
      return send(res, 400, { code: 400, error_code: 'validation_failed', msg: 'unsupported grant type' });
    }
    const body = JSON.parse((await readBody(req)) || '{}');
    const claims = verifyToken(this.jwtSecret, body.refresh_token);
    if (!claims || claims.kind !== 'refresh') {
      return send(res, 400, { code: 400, error_code: 'refresh_token_not_found', msg: 'Invalid Refresh Token: Refresh Token Not Found' });
    }
    const { rows } = await this.pool.query('select raw_user_meta_data from auth.users where id = $1', [claims.sub]);
    if (rows.length === 0) return send(res, 400, { code: 400, error_code: 'user_not_found', msg: 'User not found' });
    return send(res, 200, this.issueSession(claims.sub, rows[0].raw_user_meta_data));
  }

  async rpc(req, res, name) {
    const who = this.caller(req);
    if (!who.ok) return send(res, who.status, who.error);
    const text = await readBody(req);
    let args;
    try {
      args = text ? JSON.parse(text) : {};
    } catch {
      return send(res, 400, { code: 'PGRST102', message: 'Empty or invalid json', details: null, hint: null });
    }
    if (!args || typeof args !== 'object' || Array.isArray(args)) args = {};
    const keys = Object.keys(args).sort();
    const procedure = this.procedures.get(name);
    const known = procedure && keys.every((k) => procedure.names.includes(k)) && keys.length === procedure.names.length;
    if (!known) {
      return send(res, 404, { code: 'PGRST202',
        message: `Could not find the function public.${name}(${keys.join(', ')}) in the schema cache`,
        details: `Searched for the function public.${name} with parameters ${keys.join(', ')} or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.`,
        hint: null });
    }
    this.calls.push({ name, userId: who.claims.sub ?? null, at: Date.now() });
    const planned = this.failNext.get(name);
    if (planned) {
      this.failNext.delete(name);
      return send(res, planned.status ?? 400, planned.body);
    }
    const list = procedure.names.map((n, i) => `${n} => $${i + 1}::${procedure.types[i]}`).join(', ');
    const values = procedure.names.map((n) => {
      const value = args[n];
      return value !== null && typeof value === 'object' ? JSON.stringify(value) : value;
    });
    const client = await this.pool.connect();
    try {
      await client.query('begin');
      await client.query(`select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)`,
        [who.claims.role === 'authenticated' ? 'authenticated' : 'anon', JSON.stringify(who.claims)]);
      const { rows } = await client.query(`select public.${name}(${list}) as result,
        current_setting('response.status', true) as status`, values);
      await client.query('commit');
      const { result, status } = rows[0];
      if (status) return send(res, Number(status), result);
      return procedure.returns === 'void' ? send(res, 204) : send(res, 200, result);
    } catch (error) {
      await client.query('rollback').catch(() => {});
      const signedIn = who.claims.role === 'authenticated';
      return send(res, statusOfError(error.code, signedIn),
        { code: error.code ?? 'PGRST000', message: error.message, details: error.detail ?? null, hint: error.hint ?? null });
    } finally {
      client.release();
    }
  }

  onSocket(ws) {
    ws.on('message', (raw) => {
      let message;
      try { message = JSON.parse(raw.toString()); } catch { return; }
      if (!Array.isArray(message) || message.length !== 5) return;
      const [joinRef, ref, topic, event, payload] = message;
      const reply = (status, response) => ws.send(JSON.stringify([joinRef, ref, topic, 'phx_reply', { status, response }]));
      if (topic === 'phoenix' && event === 'heartbeat') return reply('ok', {});
      if (event === 'phx_join') {
        const token = payload?.access_token;
        const claims = token && token !== this.publishableKey ? verifyToken(this.jwtSecret, token) : { role: 'anon' };
        if (!claims) return reply('error', { reason: 'Invalid token' });
        const requested = Array.isArray(payload?.config?.postgres_changes) ? payload.config.postgres_changes : [];
        const bindings = requested.map((b, i) => ({ id: 1000 + i, event: b.event, schema: b.schema, table: b.table, filter: b.filter }));
        for (const s of this.subscriptions) if (s.ws === ws && s.topic === topic) this.subscriptions.delete(s);
        this.subscriptions.add({ ws, topic, joinRef, claims, bindings });
        reply('ok', { postgres_changes: bindings });
        ws.send(JSON.stringify([joinRef, null, topic, 'system',
          { channel: topic.replace(/^realtime:/, ''), extension: 'postgres_changes', message: 'Subscribed to PostgreSQL', status: 'ok' }]));
        return;
      }
      if (event === 'access_token') {
        const claims = verifyToken(this.jwtSecret, payload?.access_token);
        for (const s of this.subscriptions) if (s.ws === ws && s.topic === topic && claims) s.claims = claims;
        return undefined;
      }
      if (event === 'phx_leave') {
        for (const s of this.subscriptions) if (s.ws === ws && s.topic === topic) this.subscriptions.delete(s);
        return reply('ok', {});
      }
      return reply('ok', {});
    });
    ws.on('close', () => {
      for (const s of this.subscriptions) if (s.ws === ws) this.subscriptions.delete(s);
    });
  }

  // Whether the subscriber's row security lets it read the changed row now.
  async canRead(claims, table, record) {
    if (claims.role !== 'authenticated') return false;
    const keys = this.primaryKeys.get(table);
    if (!keys) return false;
    const client = await this.pool.connect();
    try {
      await client.query('begin');
      await client.query(`select set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)`,
        [JSON.stringify(claims)]);
      const where = keys.map((k, i) => `${pg.escapeIdentifier(k)}::text = $${i + 1}`).join(' and ');
      const { rows } = await client.query(`select 1 from public.${pg.escapeIdentifier(table)} where ${where}`,
        keys.map((k) => String(record[k])));
      await client.query('commit');
      return rows.length > 0;
    } catch {
      await client.query('rollback').catch(() => {});
      return false;
    } finally {
      client.release();
    }
  }

  async onChange(text) {
    let change;
    try { change = JSON.parse(text); } catch { return; }
    const keys = this.primaryKeys.get(change.table) ?? [];
    for (const s of [...this.subscriptions]) {
      const ids = s.bindings.filter((b) => (b.schema === '*' || b.schema === change.schema)
        && (!b.table || b.table === '*' || b.table === change.table)
        && (b.event === '*' || String(b.event).toUpperCase() === change.type)).map((b) => b.id);
      if (ids.length === 0) continue;
      let record = change.record;
      let oldRecord = change.old_record;
      if (change.type === 'DELETE') {
        oldRecord = Object.fromEntries(keys.map((k) => [k, change.old_record?.[k]]));
      } else {
        if (!(await this.canRead(s.claims, change.table, change.record))) continue;
        oldRecord = oldRecord ? Object.fromEntries(keys.map((k) => [k, oldRecord[k]])) : null;
      }
      if (s.ws.readyState !== s.ws.OPEN) continue;
      const data = { schema: change.schema, table: change.table, commit_timestamp: change.commit_timestamp,
        type: change.type, record, old_record: oldRecord, columns: [], errors: null };
      s.ws.send(JSON.stringify([s.joinRef, null, s.topic, 'postgres_changes', { ids, data }]));
      this.deliveries.push({ userId: s.claims.sub, table: change.table, type: change.type, at: Date.now() });
    }
  }
}
