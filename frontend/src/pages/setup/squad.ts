// What the wizard's squad steps need from the hosted party: its status, a
// connection under a display name, creating and joining a party, leaving
// party sharing, and a word when the device has registered (its friend code
// is known then).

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

// Until the hosted party client is part of this build: never connected, and
// every action says so.
export const unavailableSquadService: SquadService = {
  status: async () => ({ connected: false, partyCode: '', friendCode: '', displayName: '', provider: 'supabase' }),
  connect: async () => { throw new Error('Squad sharing is not available in this build yet.'); },
  disconnect: async () => {},
  createParty: async () => { throw new Error('Squad sharing is not available in this build yet.'); },
  joinParty: async () => { throw new Error('Squad sharing is not available in this build yet.'); },
  onRegistered: () => () => {},
};
