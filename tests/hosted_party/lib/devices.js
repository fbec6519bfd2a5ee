// Devices as the interface makes them: @supabase/supabase-js signed in anonymously against the
// platform stand-in, with an in-memory session store.

import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

export const publishableKey = 'sb_publishable_' + 'T'.repeat(31);

export function memoryStorage() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => { items.set(key, value); },
    removeItem: (key) => { items.delete(key); },
  };
}

const openClients = new Set();

// Closes every client's realtime connection so the test process can end.
export async function closeDevices() {
  for (const client of openClients) {
    await client.removeAllChannels();
    client.realtime.disconnect();
  }
  openClients.clear();
}

export async function signedInDevice(url, name, { storage = memoryStorage() } = {}) {
  const client = createClient(url, publishableKey, {
    auth: { persistSession: true, autoRefreshToken: false, detectSessionInUrl: false, storage,
      storageKey: `tarkov-skelda-device-${new URL(url).host}-${name}` },
    realtime: { transport: WebSocket },
  });
  openClients.add(client);
  const { data, error } = await client.auth.signInAnonymously({ options: { data: { display_name: name } } });
  if (error) throw error;
  const rpc = async (procedure, args) => {
    const result = await client.rpc(procedure, args);
    if (result.error) throw Object.assign(new Error(result.error.message), result.error);
    return result.data;
  };
  await rpc('skelda_register', { display_name: name });
  return { client, id: data.user.id, name, rpc, storage };
}

// Subscribes to the nine tables as the interface does; answers the received changes and a
// promise for the subscription.
export function watchTables(device) {
  const changes = [];
  const tables = ['skelda_profiles', 'skelda_friend_requests', 'skelda_friendships', 'skelda_presence',
    'skelda_party_members', 'skelda_party_positions', 'skelda_party_invites', 'skelda_parties', 'skelda_party_waypoints'];
  let channel = device.client.channel(`skelda-social-${device.id}`);
  for (const table of tables) {
    channel = channel.on('postgres_changes', { event: '*', schema: 'public', table }, (payload) => changes.push(payload));
  }
  const subscribed = new Promise((resolve, reject) => {
    channel.subscribe((status, error) => {
      if (status === 'SUBSCRIBED') resolve();
      if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(error ?? new Error(status));
    });
  });
  return { changes, channel, subscribed };
}

export async function until(condition, { timeout = 5000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
