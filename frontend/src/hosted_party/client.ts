// HostedPartyClient: this installation's link to the hosted party service. It signs the device in
// anonymously (persisted session), calls the skelda_* procedures, mirrors the service's snapshot,
// announces what changed as "centralParty:" events, keeps presence alive with a heartbeat, and
// hands every new snapshot to the backend as a HostedPartyState.
//
// Everything runs on the page's single event loop. A generation counter cancels the
// continuations of an older connection; connects are single-flight; one snapshot request runs
// at a time (unforced refreshes share it, forced ones follow it).

import type { SupabaseClient } from '@supabase/supabase-js';
import { validateHostedConfig, type HostedConfig } from './config';
import {
  emptySnapshot, hostedPartyState, normalizeSnapshot, snapshotEvents,
  type HostedPartyState, type PartySnapshot,
} from './snapshot';

export const kTables = ['skelda_profiles', 'skelda_friend_requests', 'skelda_friendships', 'skelda_presence',
  'skelda_party_members', 'skelda_party_positions', 'skelda_party_invites', 'skelda_parties',
  'skelda_party_waypoints'] as const;

export const kHeartbeatMs = 20_000;
export const kSnapshotReuseMs = 2_000;
export const kPositionIntervalMs = 500;

export const kTexts = {
  notConnected: 'Connect to your Skelda service first.',
  notReady: 'The online backend is not ready. Ask your host to finish service setup.',
  sessionUnreadable: 'The saved device session could not be read.',
  signInFailed: 'Device connection failed. Try again later or ask your host to check the online service. No account signup is needed.',
  noSession: 'The hosted service did not create a device session.',
  incomplete: 'The Skelda service returned incomplete data. Ask your host to check the backend.',
  friendCode: 'Ask your friend for their five-digit friend code.',
  displayName: 'Choose a display name between 1 and 16 characters.',
  leaderOnly: 'Only the current party leader can change the leader.',
  kickOnly: 'Only the current party leader can kick members.',
  partyCode: 'Enter the six-digit party code, not a friend code.',
  inviteGone: 'This invitation expired or is no longer pending.',
  waypointParty: 'Reconnect to your current party before sharing waypoints.',
  waypointType: 'Unknown waypoint action.',
} as const;

// What the client needs of the backend (bound methods of the application).
export interface PartyBackend {
  applyHostedPartyState(state: HostedPartyState): Promise<unknown>;
  completeWaypointAction(requestId: string, error: string): Promise<unknown>;
}

// May answer a promise: the page loads the database library only when a party first connects.
export type DatabaseClientFactory = (url: string, key: string, options: {
  auth: { storageKey: string; persistSession: boolean; autoRefreshToken: boolean; detectSessionInUrl: boolean };
}) => SupabaseClient | Promise<SupabaseClient>;

export interface WaypointAction {
  type: string;
  requestId: string;
  id: string;
  partyCode: string;
  map?: string;
  x?: number;
  z?: number;
  number?: number;
}

type Listener = (payload?: unknown) => void;

interface ChangePayload {
  table?: string;
  new?: Record<string, unknown>;
}

export class HostedPartyClient {
  snapshot: PartySnapshot = emptySnapshot();
  connected = false;
  config: HostedConfig | null = null;
  userId: string | null = null;
  accessToken: string | null = null;

  private db: SupabaseClient | null = null;
  private channel: ReturnType<SupabaseClient['channel']> | null = null;
  private heartbeatTimer: ReturnType<typeof setInterval> | null = null;
  private authSubscription: { unsubscribe(): void } | null = null;
  private listeners = new Map<string, Set<Listener>>();
  private announced = new Set<string>();
  private generation = 0;
  private inFlight: Promise<PartySnapshot> | null = null;
  private lastSync = 0;
  private remoteId = '';
  private lastPosition = 0;
  private publishing = false;
  private connecting: Promise<void> | null = null;
  private stateQueue: Promise<unknown> = Promise.resolve();

  constructor(private readonly createDatabaseClient: DatabaseClientFactory, private readonly backend: PartyBackend,
    private readonly now: () => number = () => Date.now()) {}

  on(event: string, fn: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => { set!.delete(fn); };
  }

  private emit(event: string, payload?: unknown): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) {
      try {
        fn(payload);
      } catch (error) {
        console.error(`A ${event} listener failed:`, error);
      }
    }
  }

  // Calls a procedure with the device's session; failures become the texts the screens show.
  async rpc<T = unknown>(procedure: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.db) throw new Error(kTexts.notConnected);
    const { data, error } = await this.db.rpc(procedure, args);
    if (error) {
      if (error.code === 'PGRST202' || error.code === '42P01') throw new Error(kTexts.notReady);
      throw new Error(error.message || kTexts.notReady);
    }
    return data as T;
  }

  connect(config: { url: string; key: string }, displayName: string, remoteId: string): Promise<void> {
    if (this.connecting) return this.connecting;
    const run = this.runConnect(config, displayName, remoteId);
    this.connecting = run.finally(() => { this.connecting = null; });
    return this.connecting;
  }

  private async runConnect(rawConfig: { url: string; key: string }, displayName: string, remoteId: string) {
    const config = validateHostedConfig(rawConfig.url, rawConfig.key);
    await this.disconnect();
    const generation = this.generation;
    this.config = config;
    this.remoteId = remoteId;
    const db = await this.createDatabaseClient(config.url, config.key, {
      auth: { storageKey: `tarkov-skelda-device-${new URL(config.url).host}`, persistSession: true,
        autoRefreshToken: true, detectSessionInUrl: false },
    });
    if (generation !== this.generation) return;
    this.db = db;
    let session;
    try {
      const stored = await db.auth.getSession();
      if (stored.error) throw stored.error;
      session = stored.data.session;
    } catch {
      throw new Error(kTexts.sessionUnreadable);
    }
    if (!session) {
      let signedIn;
      try {
        signedIn = await db.auth.signInAnonymously({ options: { data: { display_name: displayName } } });
      } catch {
        throw new Error(kTexts.signInFailed);
      }
      if (signedIn.error) throw new Error(kTexts.signInFailed);
      session = signedIn.data.session;
      if (!session) throw new Error(kTexts.noSession);
    }
    if (generation !== this.generation) return;
    this.userId = session.user.id;
    this.accessToken = session.access_token;
    this.authSubscription = db.auth.onAuthStateChange((_event, next) => {
      if (generation === this.generation && next) this.accessToken = next.access_token;
    }).data.subscription;
    await this.rpc('skelda_register', { display_name: registerName(displayName) });
    if (generation !== this.generation) return;
    await this.rpc('skelda_heartbeat');
    this.setConnected(true);
    await this.refresh(true);
    if (generation !== this.generation) return;
    this.emit('centralParty:registered');
    let channel = db.channel(`skelda-social-${this.userId}`);
    for (const table of kTables) {
      channel = channel.on('postgres_changes' as never, { event: '*', schema: 'public', table } as never,
        ((payload: ChangePayload) => { void this.onChange(payload, generation); }) as never);
    }
    this.channel = channel;
    channel.subscribe((status: string) => {
      if (generation !== this.generation) return;
      if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') this.setConnected(false);
      if (status === 'SUBSCRIBED') void this.heartbeat();
    });
    this.heartbeatTimer = setInterval(() => { void this.heartbeat(); }, kHeartbeatMs);
  }

  async heartbeat(): Promise<void> {
    const generation = this.generation;
    try {
      await this.rpc('skelda_heartbeat');
      if (generation !== this.generation) return;
      this.setConnected(true);
      await this.refresh(true);
    } catch {
      if (generation === this.generation) this.setConnected(false);
    }
  }

  private setConnected(connected: boolean): void {
    if (this.connected === connected) return;
    this.connected = connected;
    this.emit(connected ? 'centralParty:connected' : 'centralParty:disconnected');
    if (!connected) this.handToBackend({ ...this.snapshot, party: null, waypoints: [] });
  }

  async disconnect(): Promise<void> {
    this.generation += 1;
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
    this.authSubscription?.unsubscribe();
    this.authSubscription = null;
    const db = this.db;
    if (db) {
      try { await this.rpc('skelda_set_offline'); } catch { /* going offline anyway */ }
      if (this.channel) await db.removeChannel(this.channel).catch(() => {});
      await db.auth.stopAutoRefresh().catch(() => {});
    }
    this.db = null;
    this.channel = null;
    this.userId = null;
    this.accessToken = null;
    this.inFlight = null;
    this.lastSync = 0;
    this.snapshot = emptySnapshot();
    this.announced.clear();
    this.setConnected(false);
    this.handToBackend(this.snapshot);
  }

  // Fetches a new snapshot (forced) or answers one younger than two seconds (unforced).
  async refresh(force = false): Promise<PartySnapshot> {
    if (!this.db || !this.userId) return this.snapshot;
    if (this.inFlight) {
      if (!force) return this.inFlight;
      await this.inFlight.catch(() => {});
      return this.refresh(true);
    }
    if (!force && this.lastSync && this.now() - this.lastSync < kSnapshotReuseMs) return this.snapshot;
    const generation = this.generation;
    const request = (async () => {
      const data = await this.rpc<Record<string, unknown> | null>('skelda_social_snapshot');
      if (generation !== this.generation) return this.snapshot;
      if (!data || typeof data !== 'object' || !data.profile || !Array.isArray(data.friends)) {
        throw new Error(kTexts.incomplete);
      }
      this.applySnapshot(normalizeSnapshot(data));
      this.lastSync = this.now();
      this.handToBackend(this.snapshot);
      return this.snapshot;
    })();
    this.inFlight = request;
    try {
      return await request;
    } finally {
      if (this.inFlight === request) this.inFlight = null;
    }
  }

  private applySnapshot(next: PartySnapshot): void {
    const previous = this.snapshot;
    this.snapshot = next;
    for (const [event, payload] of snapshotEvents(previous, next, this.announced, this.userId ?? '')) {
      this.emit(event, payload);
    }
  }

  // States reach the backend in the order the snapshots completed.
  private handToBackend(snapshot: PartySnapshot): void {
    const state = hostedPartyState(snapshot, this.connected);
    this.stateQueue = this.stateQueue.then(() => this.backend.applyHostedPartyState(state))
      .catch((error) => console.error('The backend refused the hosted party state:', error));
  }

  private async onChange(payload: ChangePayload, generation: number): Promise<void> {
    if (generation !== this.generation) return;
    const older = this.snapshot;
    try {
      await this.refresh(true);
    } catch {
      return;
    }
    if (generation !== this.generation) return;
    const row = payload.new ?? {};
    if (!this.userId || row.from_id !== this.userId) return;
    const status = row.status;
    if (status !== 'accepted' && status !== 'declined') return;
    const clientId = String(row.to_id ?? '');
    const friendName = this.snapshot.friends.find((f) => f.clientId === clientId)?.displayName;
    if (payload.table === 'skelda_friend_requests') {
      const displayName = older.outgoing.find((o) => o.clientId === clientId)?.displayName ?? friendName ?? 'Your friend';
      this.emit(status === 'accepted' ? 'centralParty:friendRequestAccepted' : 'centralParty:friendRequestDeclined',
        { clientId, displayName });
    } else if (payload.table === 'skelda_party_invites') {
      this.emit(status === 'accepted' ? 'centralParty:inviteAccepted' : 'centralParty:inviteDeclined',
        { clientId, displayName: friendName ?? 'Your friend' });
    }
  }

  // Status map for the screens; `configuredName` is the configuration's display name.
  status(configuredName: string, configured: boolean): Record<string, unknown> {
    const party = this.snapshot.party;
    const code = this.snapshot.profile?.friendCode ?? '';
    return {
      connected: this.connected,
      registered: this.snapshot.profile !== null,
      inParty: party !== null,
      partyCode: party?.partyCode ?? '',
      isHost: party?.isHost ?? false,
      memberCount: party?.members.length ?? 0,
      clientId: this.snapshot.profile?.clientId ?? this.userId ?? '',
      friendCode: /^\d{5}$/.test(code) ? code : '',
      displayName: this.snapshot.profile?.displayName ?? configuredName,
      serverUrl: this.config?.url ?? '',
      provider: 'supabase',
      configured,
    };
  }

  // Actions: each calls its procedure, then forces a refresh.
  private async act<T = unknown>(procedure: string, args: Record<string, unknown> = {}): Promise<T> {
    const result = await this.rpc<T>(procedure, args);
    await this.refresh(true);
    return result;
  }

  async addFriend(text: string): Promise<void> {
    let code = (text ?? '').trim();
    if (!/^\d{5}$/.test(code)) {
      code = this.snapshot.party?.members.find((m) => m.clientId === code)?.friendCode ?? '';
    }
    if (!/^\d{5}$/.test(code)) throw new Error(kTexts.friendCode);
    await this.act('skelda_send_friend_request', { target_code: code });
  }

  removeFriend(clientId: string) { return this.act('skelda_remove_friend', { target_user: clientId }); }
  acceptFriendRequest(clientId: string) {
    return this.act('skelda_respond_friend_request', { requester: clientId, accept_request: true });
  }
  declineFriendRequest(clientId: string) {
    return this.act('skelda_respond_friend_request', { requester: clientId, accept_request: false });
  }
  cancelFriendRequest(clientId: string) { return this.act('skelda_cancel_friend_request', { target_user: clientId }); }

  async setDisplayName(name: string): Promise<void> {
    const trimmed = (name ?? '').trim();
    const length = [...trimmed].length;
    if (length < 1 || length > 16) throw new Error(kTexts.displayName);
    await this.act('skelda_set_display_name', { display_name: trimmed });
  }

  async makeLeader(clientId: string): Promise<void> {
    const party = this.snapshot.party;
    if (!party?.isHost) throw new Error(kTexts.leaderOnly);
    await this.act('skelda_transfer_leader', { target_user: clientId, party_code: party.partyCode });
  }

  async kickMember(clientId: string): Promise<void> {
    const party = this.snapshot.party;
    if (!party?.isHost) throw new Error(kTexts.kickOnly);
    await this.act('skelda_kick_member', { target_user: clientId, party_code: party.partyCode });
  }

  async createParty(): Promise<string> {
    const code = await this.act<string>('skelda_create_party', { remote_id: this.remoteId });
    this.emit('centralParty:created');
    return code;
  }

  async joinParty(code: string): Promise<void> {
    const trimmed = (code ?? '').trim();
    if (!/^\d{6}$/.test(trimmed)) throw new Error(kTexts.partyCode);
    await this.act('skelda_join_party', { party_code: trimmed, remote_id: this.remoteId });
  }

  leaveParty() { return this.act('skelda_leave_party'); }
  inviteFriend(clientId: string) { return this.act('skelda_invite_friend', { target_user: clientId }); }
  cancelInvite(clientId: string) { return this.act('skelda_cancel_invite', { target_user: clientId }); }

  private inviteFor(partyCode: string) {
    const invite = this.snapshot.invites.find((i) => i.partyCode === partyCode);
    if (!invite?.id) throw new Error(kTexts.inviteGone);
    return invite;
  }

  async acceptInvite(partyCode: string): Promise<void> {
    const invite = this.inviteFor(partyCode);
    await this.act('skelda_respond_invite', { invite_id: invite.id, accept_invite: true, remote_id: this.remoteId });
  }

  async declineInvite(partyCode: string): Promise<void> {
    const invite = this.inviteFor(partyCode);
    await this.act('skelda_respond_invite', { invite_id: invite.id, accept_invite: false, remote_id: this.remoteId });
  }

  // Publishes the user's position: in a party, finite values, at most one per 500 ms (dropped, not queued).
  async publishPosition(map: string, x: number, y: number, z: number, rotation: number): Promise<boolean> {
    if (!this.connected || !this.snapshot.party || this.publishing) return false;
    if (this.lastPosition && this.now() - this.lastPosition < kPositionIntervalMs) return false;
    if (![x, y, z, rotation].every(Number.isFinite)) return false;
    this.publishing = true;
    try {
      await this.rpc('skelda_send_position', { map_name: map, pos_x: x, pos_y: y, pos_z: z, yaw: rotation,
        remote_id: this.remoteId });
      return true;
    } catch {
      return false;
    } finally {
      this.publishing = false;
      this.lastPosition = this.now();
    }
  }

  // Carries out an overlay page's waypoint request and always answers it; answers the error text
  // ('' on success).
  async handleWaypointAction(action: WaypointAction): Promise<string> {
    let failure = '';
    try {
      const party = this.snapshot.party;
      if (!this.connected || !party || action.partyCode !== party.partyCode) throw new Error(kTexts.waypointParty);
      if (action.type === 'waypointCreate') {
        await this.rpc('skelda_create_waypoint', { waypoint_id: action.id, party_code: action.partyCode,
          map_name: action.map, pos_x: action.x, pos_z: action.z, waypoint_number: action.number });
      } else if (action.type === 'waypointDelete') {
        await this.rpc('skelda_delete_waypoint', { waypoint_id: action.id, party_code: action.partyCode });
      } else {
        throw new Error(kTexts.waypointType);
      }
      await this.refresh(true);
    } catch (error) {
      failure = [...(error instanceof Error && error.message ? error.message : kTexts.waypointType)].slice(0, 500).join('');
    }
    await this.backend.completeWaypointAction(action.requestId, failure).catch(() => {});
    return failure;
  }

  // The window is closing: one fire-and-forget offline call that may outlive the page.
  sendUnloadBeacon(): void {
    if (!this.config || !this.accessToken) return;
    void fetch(`${this.config.url}/rest/v1/rpc/skelda_set_offline`, {
      method: 'POST',
      keepalive: true,
      headers: { apikey: this.config.key, Authorization: `Bearer ${this.accessToken}`, 'Content-Type': 'application/json' },
      body: '{}',
    }).catch(() => {});
  }
}

// The name skelda_register receives: trimmed, its first 16 UTF-16 code units, or "Player".
export function registerName(name: string): string {
  const trimmed = (name ?? '').trim().slice(0, 16);
  return trimmed || 'Player';
}
