// The hosted party for the whole page: one HostedPartyClient on @supabase/supabase-js and the
// party operations around it, bound to this page's backend. Screens (Squad, the Overview's squad
// panel, the setup wizard's squad step) import `hostedParty` and `onPartyEvent` from here.

import { api, call, on } from '../backend';
import { HostedPartyClient } from './client';
import { HostedPartyOperations } from './operations';
import type { HostedPartyState } from './snapshot';

export { HostedPartyClient, kTexts, registerName, type WaypointAction } from './client';
export { HostedPartyOperations, kOperationTexts } from './operations';
export { randomDisplayName, validateHostedConfig, isValidHostedConfig, displayNameLength } from './config';
export type * from './snapshot';

// The database library is most of the page's script: it is loaded when a party first connects,
// so that the window's first paint does not wait for it to be parsed.
const client = new HostedPartyClient(
  (url, key, options) => import('@supabase/supabase-js').then(({ createClient }) => createClient(url, key, options)),
  {
    applyHostedPartyState: (state: HostedPartyState) => call('ApplyHostedPartyState', state),
    completeWaypointAction: (requestId: string, error: string) => call('CompleteWaypointAction', requestId, error),
  },
);

export const hostedParty = new HostedPartyOperations(client, {
  getConfig: api.getConfig,
  saveConfig: api.saveConfig,
  getHostedPartyEndpoint: () => call<{ url: string; publishableKey: string }>('GetHostedPartyEndpoint'),
  getStatus: api.getStatus,
});

// Subscribes to a party event from the hosted client and, under the same name, from the backend.
export function onPartyEvent(event: string, fn: (payload?: unknown) => void): () => void {
  const offClient = client.on(event, fn);
  const offBackend = on(event, fn as (payload: unknown) => void);
  return () => { offClient(); offBackend(); };
}
