// What the wizard's squad steps need from the hosted party: its status, a
// connection under a display name, creating and joining a party, leaving
// party sharing, and a word when the device has registered (its friend code
// is known then).

import { api } from '../../backend';
import { hostedParty, onPartyEvent } from '../../hosted_party';

export interface SquadStatus {
  connected: boolean;
  partyCode: string;
  friendCode: string;
  displayName: string;
  provider: string;
}

export interface SquadService {
  status(): Promise<SquadStatus>;
  connect(displayName: string): Promise<void>;
  disconnect(): Promise<void>;
  createParty(): Promise<string>;
  joinParty(code: string): Promise<void>;
  onRegistered(fn: () => void): () => void;
}

// The squad steps on the page's hosted party. A service whose endpoint cannot
// be read counts as not configured: the status still answers, never connected.
export const hostedSquadService: SquadService = {
  async status() {
    const status = await hostedParty.status().catch(async () => {
      const config = await api.getConfig().catch(() => null);
      return hostedParty.client.status(String(config?.partySettings?.displayName ?? ''), false);
    });
    return {
      connected: status.connected === true,
      partyCode: String(status.partyCode ?? ''),
      friendCode: String(status.friendCode ?? ''),
      displayName: String(status.displayName ?? ''),
      provider: String(status.provider ?? ''),
    };
  },
  connect: (displayName) => hostedParty.connect(displayName),
  disconnect: () => hostedParty.disconnect(),
  createParty: () => hostedParty.client.createParty(),
  joinParty: (code) => hostedParty.client.joinParty(code),
  onRegistered: (fn) => onPartyEvent('centralParty:registered', fn),
};
