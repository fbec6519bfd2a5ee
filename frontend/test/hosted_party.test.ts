import { afterEach, describe, expect, it, vi } from 'vitest';
import { HostedPartyClient, kTexts, registerName } from '../src/hosted_party/client';
import { randomDisplayName, validateHostedConfig } from '../src/hosted_party/config';
import { emptySnapshot, snapshotEvents, type PartySnapshot } from '../src/hosted_party/snapshot';
import { HostedPartyOperations } from '../src/hosted_party/operations';

const kUrl = 'http://127.0.0.1:54321';
const kKey = `sb_publishable_${'a'.repeat(31)}`;
const me = 'user-me';

function snap(change: Partial<PartySnapshot> = {}): PartySnapshot {
  return { ...emptySnapshot(), profile: { clientId: me, displayName: 'Me', friendCode: '12345' }, ...change };
}

const member = (clientId: string, extra = {}) => ({
  clientId, remoteId: clientId.toUpperCase(), displayName: clientId, currentMap: '', position: null, isHost: false,
  friendCode: '54321', ...extra,
});

// A database client whose procedures the test answers; records every call.
function fakeDatabase(answers: Record<string, (args: any) => any> = {}) {
  const calls: Array<[string, any]> = [];
  let channelStatus: ((status: string) => void) | null = null;
  const changeHandlers: Array<(payload: any) => void> = [];
  const db = {
    calls,
    signIns: 0,
    rpc: vi.fn(async (name: string, args: any) => {
      calls.push([name, args]);
      const answer = answers[name];
      try {
        const data = answer ? await answer(args) : null;
        return { data, error: null };
      } catch (error: any) {
        return { data: null, error: { code: error.code ?? 'P0001', message: error.message } };
      }
    }),
    auth: {
      getSession: async () => ({ data: { session: null }, error: null }),
      signInAnonymously: async () => {
        db.signIns += 1;
        await Promise.resolve();
        return { data: { session: { user: { id: me }, access_token: 'token-1' } }, error: null };
      },
      onAuthStateChange: () => ({ data: { subscription: { unsubscribe() {} } } }),
      stopAutoRefresh: async () => {},
    },
    channel: () => {
      const channel: any = {
        on: (_type: string, _filter: unknown, handler: (payload: any) => void) => { changeHandlers.push(handler); return channel; },
        subscribe: (callback: (status: string) => void) => { channelStatus = callback; return channel; },
      };
      return channel;
    },
    removeChannel: async () => 'ok',
    setChannelStatus: (status: string) => channelStatus?.(status),
    change: (payload: any) => changeHandlers[0]?.(payload),
  };
  return db;
}

function setup(answers: Record<string, (args: any) => any> = {}, now = () => Date.now()) {
  const db = fakeDatabase({ skelda_social_snapshot: () => snap(), ...answers });
  const states: any[] = [];
  const completions: Array<[string, string]> = [];
  const client = new HostedPartyClient(() => db as any, {
    applyHostedPartyState: async (state) => { states.push(state); },
    completeWaypointAction: async (requestId, error) => { completions.push([requestId, error]); },
  }, now);
  const events: Array<[string, unknown]> = [];
  const names = ['connected', 'disconnected', 'registered', 'friendsList', 'friendRequestsList', 'friendRequest', 'invite',
    'inviteCancelled', 'friendRequestCancelled', 'friendOnline', 'friendOffline', 'profileUpdated', 'leaderChanged',
    'joined', 'left', 'memberJoined', 'positionUpdate', 'memberLeft', 'created', 'friendRequestAccepted',
    'friendRequestDeclined', 'inviteAccepted', 'inviteDeclined'];
  for (const name of names) client.on(`centralParty:${name}`, (payload) => events.push([name, payload]));
  return { db, client, states, completions, events };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => { vi.useRealTimers(); });

describe('service configuration', () => {
  it.each([
    ['not a url', kKey, 'Enter your Supabase project URL.'],
    ['http://example.com', kKey, 'Enter the project origin only, such as https://abcdefghijklmnopqrst.supabase.co.'],
    ['https://user:pw@abcdefghijklmnopqrst.supabase.co', kKey, 'Enter the project origin only, such as https://abcdefghijklmnopqrst.supabase.co.'],
    ['https://abcdefghijklmnopqrst.supabase.co/rest', kKey, 'Enter the project origin only, such as https://abcdefghijklmnopqrst.supabase.co.'],
    ['https://abcdefghijklmnopqrst.supabase.co/?x=1', kKey, 'Enter the project origin only, such as https://abcdefghijklmnopqrst.supabase.co.'],
    ['https://abcdefghijklmnopqrst.supabase.co', 'sb_secret_abc', 'Use the publishable key, not a secret or service-role key.'],
    ['https://abcdefghijklmnopqrst.supabase.co', 'x.' + btoa('{"role":"service_role"}') + '.y', 'Use a Supabase publishable key or the legacy anon key. Never use service_role.'],
    ['https://abcdefghijklmnopqrst.supabase.co', '', 'Use a Supabase publishable key or the legacy anon key. Never use service_role.'],
  ])('%s with %s is refused', (url, key, message) => {
    expect(() => validateHostedConfig(url, key)).toThrow(message);
  });

  it('keeps the origin and the trimmed key; takes a legacy anon token and loopback http', () => {
    expect(validateHostedConfig('https://abcdefghijklmnopqrst.supabase.co/', ` ${kKey} `))
      .toEqual({ url: 'https://abcdefghijklmnopqrst.supabase.co', key: kKey });
    const legacy = `h.${btoa('{"role":"anon"}').replace(/=+$/, '')}.s`;
    expect(validateHostedConfig('http://localhost:5000', legacy).key).toBe(legacy);
  });

  it('random names are an adjective, an animal and a two-digit number; register names are cut and defaulted', () => {
    expect(randomDisplayName(() => 0)).toBe('SwiftBadger10');
    expect(randomDisplayName(() => 0.999)).toBe('LucidTiger99');
    expect(registerName('  ')).toBe('Player');
    expect(registerName('  abcdefghijklmnopqrstu ')).toBe('abcdefghijklmnop');
  });
});

describe('snapshot events', () => {
  it('announces in order: lists, new requests and invitations, vanished ones, presence, profile, party, members', () => {
    const previous = snap({
      friends: [{ clientId: 'f1', displayName: 'F1', online: false, inParty: false, friendCode: '11111' },
        { clientId: 'f2', displayName: 'F2', online: true, inParty: false, friendCode: '22222' }],
      incoming: [{ id: 'r0', clientId: 'gone', displayName: 'Gone', sentAt: 't0' }],
      invites: [{ id: 'i0', partyCode: '000000', fromClientId: 'f1', fromDisplayName: 'F1' }],
    });
    const next = snap({
      profile: { clientId: me, displayName: 'Renamed', friendCode: '12345' },
      friends: [{ ...previous.friends[0], online: true }, { ...previous.friends[1], online: false }],
      incoming: [{ id: 'r1', clientId: 'new', displayName: 'New', sentAt: 't1' }],
      invites: [{ id: 'i1', partyCode: '111111', fromClientId: 'f2', fromDisplayName: 'F2' }],
      party: { partyCode: '222222', isHost: true, members: [member(me), member('m2', { position: { x: 1, y: 2, z: 3, rotation: 4 }, currentMap: 'customs' })] },
    });
    const announced = new Set<string>();
    const names = snapshotEvents(previous, next, announced, me).map(([name]) => name.replace('centralParty:', ''));
    expect(names).toEqual(['friendsList', 'friendRequestsList', 'friendRequest', 'invite', 'inviteCancelled',
      'friendRequestCancelled', 'friendOnline', 'friendOffline', 'profileUpdated', 'leaderChanged', 'joined',
      'memberJoined', 'positionUpdate']);
    const position = snapshotEvents(next, next, announced, me).find(([n]) => n === 'centralParty:positionUpdate');
    expect(position?.[1]).toMatchObject({ clientId: 'm2', map: 'customs' });
    const left = snapshotEvents(next, snap(), announced, me).map(([name]) => name);
    expect(left).toContain('centralParty:left');
    expect(left.filter((n) => n === 'centralParty:memberLeft')).toHaveLength(2);
  });

  it('a request refreshed many times is announced once per connection; an accepted invitation reads as cancelled', () => {
    const request = { id: 'r1', clientId: 'c', displayName: 'C', sentAt: 't' };
    const invite = { id: 'i1', partyCode: '123456', fromClientId: 'c', fromDisplayName: 'C' };
    const withBoth = snap({ incoming: [request], invites: [invite] });
    const announced = new Set<string>();
    let count = 0;
    let previous = snap();
    for (let i = 0; i < 5; i++) {
      count += snapshotEvents(previous, withBoth, announced, me).filter(([n]) => n === 'centralParty:friendRequest').length;
      previous = withBoth;
    }
    expect(count).toBe(1);
    const afterAccept = snapshotEvents(withBoth, snap({ incoming: [request] }), announced, me);
    expect(afterAccept).toContainEqual(['centralParty:inviteCancelled', invite]);
  });
});

describe('HostedPartyClient', () => {
  it('connect signs in once for concurrent calls, registers, heartbeats, refreshes, then registered and subscribed', async () => {
    const { db, client, events, states } = setup();
    await Promise.all([client.connect({ url: kUrl, key: kKey }, ' Someone ', 'ABCD'), client.connect({ url: kUrl, key: kKey }, 'Other', 'ABCD')]);
    expect(db.signIns).toBe(1);
    expect(db.calls.map(([name]) => name)).toEqual(['skelda_register', 'skelda_heartbeat', 'skelda_social_snapshot']);
    expect(db.calls[0][1]).toEqual({ display_name: 'Someone' });
    expect(events.map(([n]) => n).slice(0, 4)).toEqual(['connected', 'friendsList', 'friendRequestsList', 'registered']);
    expect(client.connected).toBe(true);
    await flush();
    expect(states.at(-1)).toMatchObject({ active: false, clientId: me });
  });

  it('an unknown procedure or table reads as a backend that is not ready; other errors pass their message', async () => {
    const { client } = setup({
      skelda_create_party: () => { throw Object.assign(new Error('Could not find'), { code: 'PGRST202' }); },
      skelda_leave_party: () => { throw Object.assign(new Error('relation missing'), { code: '42P01' }); },
      skelda_invite_friend: () => { throw new Error('You can only invite friends.'); },
    });
    await expect(client.createParty()).rejects.toThrow(kTexts.notConnected);
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    await expect(client.createParty()).rejects.toThrow(kTexts.notReady);
    await expect(client.leaveParty()).rejects.toThrow(kTexts.notReady);
    await expect(client.inviteFriend('x')).rejects.toThrow('You can only invite friends.');
  });

  it('refresh: unforced ones within 2 s reuse the snapshot and share one in flight; forced ones follow it', async () => {
    let now = 1000;
    let release: (() => void) | null = null;
    let gate = false;
    const { db, client } = setup({
      skelda_social_snapshot: () => (gate ? new Promise((r) => { release = () => r(snap()); }) : snap()),
    }, () => now);
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    const count = () => db.calls.filter(([n]) => n === 'skelda_social_snapshot').length;
    expect(count()).toBe(1);
    now += 1500;
    await client.refresh();
    expect(count()).toBe(1);
    now += 600;
    gate = true;
    const shared = [client.refresh(), client.refresh()];
    const forced = client.refresh(true);
    await flush();
    expect(count()).toBe(2);
    gate = false;
    release!();
    await Promise.all([...shared, forced]);
    expect(count()).toBe(3);
  });

  it('a snapshot answered after a disconnect is dropped (generation counter)', async () => {
    let release: ((value: PartySnapshot) => void) | null = null;
    let hold = false;
    const { client, states } = setup({
      skelda_social_snapshot: () => (hold ? new Promise((r) => { release = r; }) : snap()),
    });
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    hold = true;
    const pending = client.refresh(true);
    await flush();
    await client.disconnect();
    release!(snap({ party: { partyCode: '999999', isHost: true, members: [member(me)] } }));
    await pending;
    await flush();
    expect(client.snapshot).toEqual(emptySnapshot());
    expect(states.at(-1)).toMatchObject({ active: false, partyCode: '', members: [], waypoints: [] });
  });

  it('a database client still loading when the page disconnects is never signed in or used', async () => {
    const db = fakeDatabase({ skelda_social_snapshot: () => snap() });
    let deliver: ((client: any) => void) | null = null;
    const client = new HostedPartyClient(() => new Promise((resolve) => { deliver = resolve; }), {
      applyHostedPartyState: async () => {},
      completeWaypointAction: async () => {},
    });
    const connecting = client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    await flush();
    await client.disconnect();
    deliver!(db);
    await connecting;
    expect(db.signIns).toBe(0);
    expect(db.calls).toEqual([]);
    expect(client.connected).toBe(false);
    // A later connect loads it again and goes through.
    const next = client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    await flush();
    deliver!(db);
    await next;
    expect(client.connected).toBe(true);
  });

  it('a failed heartbeat or channel error marks disconnected with an inactive state; the next success reconnects', async () => {
    let failing = false;
    const inParty = snap({ party: { partyCode: '123456', isHost: true, members: [member(me), member('m2', { position: { x: 1, y: 1, z: 1, rotation: 0 } })] },
      waypoints: [{ id: 'w', ownerId: me, ownerName: 'Me', remoteId: 'ABCD', map: 'customs', x: 1, z: 2, number: 1 }] });
    const { db, client, events, states } = setup({
      skelda_heartbeat: () => { if (failing) throw new Error('fetch failed'); },
      skelda_social_snapshot: () => inParty,
    });
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    await flush();
    expect(states.at(-1)).toMatchObject({ active: true, partyCode: '123456' });
    failing = true;
    await client.heartbeat();
    await flush();
    expect(client.connected).toBe(false);
    expect(states.at(-1)).toMatchObject({ active: false, members: [], waypoints: [] });
    failing = false;
    await client.heartbeat();
    expect(client.connected).toBe(true);
    db.setChannelStatus('CHANNEL_ERROR');
    expect(client.connected).toBe(false);
    expect(events.map(([n]) => n).filter((n) => n === 'connected' || n === 'disconnected'))
      .toEqual(['connected', 'disconnected', 'connected', 'disconnected']);
  });

  it('a change to the user\'s own request raises accepted with the name from the older snapshot', async () => {
    let current = snap({ outgoing: [{ clientId: 'f', displayName: 'Fran' }] });
    const { db, client, events } = setup({ skelda_social_snapshot: () => current });
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    current = snap({ friends: [{ clientId: 'f', displayName: 'Fran', online: true, inParty: false, friendCode: '11111' }] });
    db.change({ table: 'skelda_friend_requests', new: { from_id: me, to_id: 'f', status: 'accepted' } });
    db.change({ table: 'skelda_party_invites', new: { from_id: me, to_id: 'z', status: 'declined' } });
    db.change({ table: 'skelda_friend_requests', new: { from_id: 'someone', to_id: me, status: 'accepted' } });
    await vi.waitFor(() => expect(events.filter(([n]) => n === 'friendRequestAccepted' || n === 'inviteDeclined')).toHaveLength(2));
    expect(events).toContainEqual(['friendRequestAccepted', { clientId: 'f', displayName: 'Fran' }]);
    expect(events).toContainEqual(['inviteDeclined', { clientId: 'z', displayName: 'Your friend' }]);
  });

  it('positions: one per 500 ms (two screenshots 300 ms apart publish one), none with an infinite value or outside a party', async () => {
    let now = 10_000;
    const inParty = snap({ party: { partyCode: '123456', isHost: true, members: [member(me)] } });
    const { db, client } = setup({ skelda_social_snapshot: () => inParty }, () => now);
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    const sent = () => db.calls.filter(([n]) => n === 'skelda_send_position');
    expect(await client.publishPosition('customs', 1, 2, 3, Infinity)).toBe(false);
    expect(await client.publishPosition('customs', 1, 2, 3, 90)).toBe(true);
    now += 300;
    expect(await client.publishPosition('customs', 4, 5, 6, 90)).toBe(false);
    now += 250;
    expect(await client.publishPosition('customs', 7, 8, 9, 90)).toBe(true);
    expect(sent().map(([, args]) => args)).toEqual([
      { map_name: 'customs', pos_x: 1, pos_y: 2, pos_z: 3, yaw: 90, remote_id: 'ABCD' },
      { map_name: 'customs', pos_x: 7, pos_y: 8, pos_z: 9, yaw: 90, remote_id: 'ABCD' },
    ]);
  });

  it('waypoint actions are always answered: success with empty text, another party code with the reconnect text', async () => {
    const inParty = snap({ party: { partyCode: '123456', isHost: true, members: [member(me)] } });
    const { db, client, completions } = setup({ skelda_social_snapshot: () => inParty });
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    const create = { type: 'waypointCreate', requestId: 'r1', id: 'w1', partyCode: '123456', map: 'customs', x: 1, z: 2, number: 3 };
    expect(await client.handleWaypointAction(create)).toBe('');
    expect(await client.handleWaypointAction({ ...create, requestId: 'r2', partyCode: '654321' })).toBe(kTexts.waypointParty);
    expect(await client.handleWaypointAction({ ...create, requestId: 'r3', type: 'waypointMove' })).toBe(kTexts.waypointType);
    expect(completions).toEqual([['r1', ''], ['r2', kTexts.waypointParty], ['r3', kTexts.waypointType]]);
    expect(db.calls.find(([n]) => n === 'skelda_create_waypoint')?.[1]).toEqual({
      waypoint_id: 'w1', party_code: '123456', map_name: 'customs', pos_x: 1, pos_z: 2, waypoint_number: 3 });
  });

  it('action guards: friend code from a member, six-digit join, leader-only actions, pending invitations', async () => {
    const current = snap({ party: { partyCode: '123456', isHost: false, members: [member(me), member('m2')] } });
    const { db, client } = setup({ skelda_social_snapshot: () => current });
    await client.connect({ url: kUrl, key: kKey }, 'Me', 'ABCD');
    await client.addFriend('m2');
    expect(db.calls.find(([n]) => n === 'skelda_send_friend_request')?.[1]).toEqual({ target_code: '54321' });
    await expect(client.addFriend('nobody')).rejects.toThrow(kTexts.friendCode);
    await expect(client.joinParty('12345')).rejects.toThrow(kTexts.partyCode);
    await expect(client.makeLeader('m2')).rejects.toThrow(kTexts.leaderOnly);
    await expect(client.kickMember('m2')).rejects.toThrow(kTexts.kickOnly);
    await expect(client.acceptInvite('111111')).rejects.toThrow(kTexts.inviteGone);
    await expect(client.setDisplayName('x'.repeat(17))).rejects.toThrow(kTexts.displayName);
  });
});

describe('party operations', () => {
  it('connect saves the configuration; an unconfigured build refuses; auto-connect uses a random name without a stored one', async () => {
    const { client } = setup();
    let saved: any = null;
    const config: any = { remoteId: 'ABCD', partySettings: { enabled: true, displayName: '' } };
    const backend = {
      getConfig: async () => structuredClone(config),
      saveConfig: async (c: any) => { saved = c; },
      getHostedPartyEndpoint: async () => ({ url: kUrl, publishableKey: kKey }),
      getStatus: async () => null,
    };
    const operations = new HostedPartyOperations(client, backend);
    const notes: string[] = [];
    await operations.autoConnect((title, message) => notes.push(`${title}: ${message}`));
    expect(notes).toEqual([]);
    expect(saved.partySettings).toMatchObject({ provider: 'supabase', supabaseUrl: kUrl, supabasePublishableKey: kKey,
      friendCode: '12345', enabled: true });
    expect(saved.partySettings.displayName).toMatch(/^[A-Z][a-z]+[A-Z][a-z]+\d\d$/);

    const unconfigured = new HostedPartyOperations(setup().client, { ...backend, getHostedPartyEndpoint: async () => ({ url: kUrl, publishableKey: '' }) });
    await expect(unconfigured.connect('Me')).rejects.toThrow('Online play is not configured in this build.');
  });
});
