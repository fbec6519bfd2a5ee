// The service's picture of one device (PartySnapshot), the events a new snapshot raises against
// the previous one, and the HostedPartyState the backend receives.

export interface Profile { clientId: string; displayName: string; friendCode: string }
export interface Friend { clientId: string; displayName: string; online: boolean; inParty: boolean; friendCode: string }
export interface IncomingRequest { id?: string; clientId: string; displayName: string; sentAt: string }
export interface OutgoingRequest { id?: string; clientId: string; displayName: string }
export interface Invite { id: string; partyCode: string; fromClientId: string; fromDisplayName: string }
export interface SentInvite { id?: string; clientId: string }
export interface MemberPosition { x: number; y: number; z: number; rotation: number }
export interface PartyMember {
  clientId: string; remoteId: string; displayName: string; currentMap: string;
  position: MemberPosition | null; isHost: boolean; friendCode: string;
}
export interface Party { partyCode: string; isHost: boolean; members: PartyMember[] }
export interface Waypoint {
  id: string; ownerId: string; ownerName: string; remoteId: string; map: string; x: number; z: number; number: number;
}

export interface PartySnapshot {
  profile: Profile | null;
  friends: Friend[];
  incoming: IncomingRequest[];
  outgoing: OutgoingRequest[];
  invites: Invite[];
  sentInvites: SentInvite[];
  party: Party | null;
  waypoints: Waypoint[];
}

export interface HostedPartyState {
  active: boolean;
  isHost: boolean;
  partyCode: string;
  members: Array<Pick<PartyMember, 'clientId' | 'remoteId' | 'displayName' | 'currentMap' | 'position'>>;
  clientId: string;
  waypoints: Waypoint[];
}

export function emptySnapshot(): PartySnapshot {
  return { profile: null, friends: [], incoming: [], outgoing: [], invites: [], sentInvites: [], party: null, waypoints: [] };
}

const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// The service's answer as a snapshot; lists that are missing count as empty.
export function normalizeSnapshot(data: Record<string, unknown>): PartySnapshot {
  const party = data.party as Party | null | undefined;
  return {
    profile: (data.profile as Profile) ?? null,
    friends: list<Friend>(data.friends),
    incoming: list<IncomingRequest>(data.incoming),
    outgoing: list<OutgoingRequest>(data.outgoing),
    invites: list<Invite>(data.invites),
    sentInvites: list<SentInvite>(data.sentInvites),
    party: party ? { ...party, members: list<PartyMember>(party.members) } : null,
    waypoints: list<Waypoint>(data.waypoints),
  };
}

export function hostedPartyState(snapshot: PartySnapshot, connected: boolean): HostedPartyState {
  const party = snapshot.party;
  return {
    active: connected && party !== null,
    isHost: party?.isHost ?? false,
    partyCode: party?.partyCode ?? '',
    members: (party?.members ?? []).map(({ clientId, remoteId, displayName, currentMap, position }) =>
      ({ clientId, remoteId, displayName, currentMap, position })),
    clientId: snapshot.profile?.clientId ?? '',
    waypoints: snapshot.waypoints ?? [],
  };
}

export type PartyEvent = [name: string, payload?: unknown];

// The events of a new snapshot against the previous one, in the order they are announced.
// `announced` holds the request and invitation keys already announced on this connection and
// is updated in place.
export function snapshotEvents(previous: PartySnapshot, next: PartySnapshot, announced: Set<string>,
  userId: string): PartyEvent[] {
  const events: PartyEvent[] = [];
  events.push(['centralParty:friendsList', next.friends]);
  events.push(['centralParty:friendRequestsList', { incoming: next.incoming, outgoing: next.outgoing }]);
  for (const request of next.incoming) {
    const key = `request:${request.id || request.clientId}:${request.sentAt}`;
    if (!announced.has(key)) {
      announced.add(key);
      events.push(['centralParty:friendRequest', request]);
    }
  }
  for (const invite of next.invites) {
    const key = `invite:${invite.id || invite.partyCode}`;
    if (!announced.has(key)) {
      announced.add(key);
      events.push(['centralParty:invite', invite]);
    }
  }
  const inviteIds = new Set(next.invites.map((i) => i.id));
  for (const invite of previous.invites) {
    if (!inviteIds.has(invite.id)) events.push(['centralParty:inviteCancelled', invite]);
  }
  const requesters = new Set(next.incoming.map((r) => r.clientId));
  for (const request of previous.incoming) {
    if (!requesters.has(request.clientId)) events.push(['centralParty:friendRequestCancelled', { fromClientId: request.clientId }]);
  }
  const before = new Map(previous.friends.map((f) => [f.clientId, f]));
  for (const friend of next.friends) {
    const old = before.get(friend.clientId);
    if (!old) continue;
    if (!old.online && friend.online) events.push(['centralParty:friendOnline', friend]);
    if (old.online && !friend.online) events.push(['centralParty:friendOffline', friend]);
  }
  if (previous.profile && next.profile && previous.profile.displayName !== next.profile.displayName) {
    events.push(['centralParty:profileUpdated', next.profile]);
  }
  if (next.party && (!previous.party || previous.party.isHost !== next.party.isHost)) {
    events.push(['centralParty:leaderChanged']);
  }
  if (!previous.party && next.party) events.push(['centralParty:joined']);
  if (previous.party && !next.party) events.push(['centralParty:left']);
  const oldMembers = new Set((previous.party?.members ?? []).map((m) => m.clientId));
  for (const member of next.party?.members ?? []) {
    if (member.clientId !== userId && !oldMembers.has(member.clientId)) events.push(['centralParty:memberJoined', member]);
    if (member.position) events.push(['centralParty:positionUpdate', { ...member, map: member.currentMap }]);
  }
  const newMembers = new Set((next.party?.members ?? []).map((m) => m.clientId));
  for (const member of previous.party?.members ?? []) {
    if (!newMembers.has(member.clientId)) events.push(['centralParty:memberLeft', member]);
  }
  return events;
}
