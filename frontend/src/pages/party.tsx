// "/party": the Squad screen. Connect this PC to the hosted party service, exchange friend
// codes, form a party of up to five and answer requests and invitations. Every value comes from
// the hosted party client; every action calls one of its operations, one at a time.

import type { JSX } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../backend';
import { writeClipboardText } from '../clipboard';
import { PageHeading } from '../components';
import { hostedParty, onPartyEvent, randomDisplayName } from '../hosted_party';
import type { Friend, IncomingRequest, Invite, OutgoingRequest, PartyMember } from '../hosted_party';
import { isCompleteCode, kFriendCodeDigits, kPartyCodeDigits, pastedCode, typedCode } from '../hosted_party/codes';
import { kJoinConfirmation } from '../hosted_party/link';
import '../hosted_party/squad.css';

const kRefreshEvents = ['connected', 'disconnected', 'registered', 'created', 'joined', 'left', 'memberJoined',
  'memberLeft', 'positionUpdate', 'friendOnline', 'friendOffline', 'friendAdded', 'friendRemoved', 'friendRequest',
  'friendRequestsList', 'friendsList', 'invite', 'inviteCancelled', 'inviteAccepted', 'inviteDeclined',
  'profileUpdated', 'leaderChanged'].map((name) => `centralParty:${name}`);

const kCopyFailed = 'Could not copy the code. Select it and copy manually.';
const kMaxMembers = 5;

interface SquadView {
  status: Record<string, unknown>;
  members: PartyMember[];
  friends: Friend[];
  incoming: IncomingRequest[];
  outgoing: OutgoingRequest[];
  invites: Invite[];
  sentInviteIds: string[];
}

const emptyView: SquadView = { status: {}, members: [], friends: [], incoming: [], outgoing: [], invites: [], sentInviteIds: [] };

function useSquad() {
  const [view, setView] = useState<SquadView>(emptyView);
  const refreshing = useRef(false);
  const refresh = async () => {
    if (refreshing.current) return;
    refreshing.current = true;
    try {
      const client = hostedParty.client;
      const status = await hostedParty.status();
      const next: SquadView = { ...emptyView, status };
      if (status.inParty) next.members = client.snapshot.party?.members ?? [];
      if (status.registered) {
        // With the service unreachable the screen still follows the status (it shows the user
        // disconnected) and keeps the lists it last had.
        const snapshot = await client.refresh().catch((error) => {
          console.error('Could not refresh squad:', error);
          return client.snapshot;
        });
        next.friends = snapshot.friends;
        next.incoming = snapshot.incoming;
        next.outgoing = snapshot.outgoing;
        next.invites = snapshot.invites;
        next.sentInviteIds = snapshot.sentInvites.map((i) => i.clientId);
        next.members = snapshot.party?.members ?? next.members;
      }
      setView(next);
    } catch (error) {
      console.error('Could not refresh squad:', error);
    } finally {
      refreshing.current = false;
    }
  };
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), 3000);
    const offs = kRefreshEvents.map((event) => onPartyEvent(event, () => void refresh()));
    return () => { clearInterval(timer); offs.forEach((off) => off()); };
  }, []);
  return { view, refresh };
}

// Copy buttons: "Copied" for two seconds.
function useCopy(onError: (text: string) => void) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = async (key: string, text: string) => {
    try {
      await writeClipboardText(text);
      setCopied(key);
      setTimeout(() => setCopied((current) => (current === key ? null : current)), 2000);
    } catch {
      onError(kCopyFailed);
    }
  };
  return { copied, copy };
}

// A numeric code field: digits only, pasting accepts exactly `digits` digits after trimming.
function CodeField({ digits, value, onValue, placeholder, label, onPasteError, testId }: {
  digits: number; value: string; onValue: (v: string) => void; placeholder: string; label: string;
  onPasteError: (text: string | null) => void; testId: string;
}) {
  return (
    <input class="input code-input" inputMode="numeric" maxLength={digits} placeholder={placeholder} aria-label={label}
      value={value} data-testid={testId}
      onInput={(e) => {
        onPasteError(null);
        // The field shows what the state holds even when a typed letter leaves the state unchanged.
        const input = e.currentTarget;
        const code = typedCode(input.value, digits);
        input.value = code;
        onValue(code);
      }}
      onPaste={(e: JSX.TargetedClipboardEvent<HTMLInputElement>) => {
        e.preventDefault();
        const pasted = pastedCode(e.clipboardData?.getData('text') ?? '', digits);
        if ('code' in pasted) {
          onPasteError(null);
          onValue(pasted.code);
        } else {
          onPasteError(pasted.error);
        }
      }} />
  );
}

export function PartyPage() {
  const { view, refresh } = useSquad();
  const [busy, setBusy] = useState<string | null>(null);
  const busyRef = useRef<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState('');
  const { copied, copy } = useCopy(setError);
  const status = view.status;
  const connected = status.connected === true;

  useEffect(() => {
    api.getConfig().then((config) => {
      const stored = String((config?.partySettings as Record<string, unknown> | undefined)?.displayName ?? '');
      setName(stored && stored !== 'Player' ? [...stored].slice(0, 16).join('') : randomDisplayName());
    }, () => setName(randomDisplayName()));
  }, []);

  const run = async (label: string, action: () => Promise<unknown>) => {
    if (busyRef.current) return;
    busyRef.current = label;
    setBusy(label);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : 'This action could not be completed. Try again.');
    } finally {
      busyRef.current = null;
      setBusy(null);
      void refresh();
    }
  };

  return (
    <section class="page squad">
      {connected ? (
        <PageHeading kicker="SKELDA / MULTIPLAYER" title="Squad" lead="Your people. One shared raid.">
          <span class="live-label live"><span class="dot" aria-hidden="true" />Online</span>
          <button type="button" class="button" disabled={busy !== null}
            onClick={() => run('disconnect', () => hostedParty.disconnect())}>Disconnect</button>
        </PageHeading>
      ) : (
        <PageHeading kicker="SKELDA / MULTIPLAYER" title="Play together" lead="A code for your PC." />
      )}
      {error && <div class="page-error" role="alert" data-testid="squad-error">{error}</div>}
      {connected
        ? <ConnectedSquad view={view} busy={busy} run={run} copied={copied} copy={copy} setError={setError} />
        : <Welcome status={status} name={name} setName={setName} busy={busy} run={run} copied={copied} copy={copy} />}
    </section>
  );
}

type Run = (label: string, action: () => Promise<unknown>) => Promise<void>;

function Welcome({ status, name, setName, busy, run, copied, copy }: {
  status: Record<string, unknown>; name: string; setName: (v: string) => void; busy: string | null; run: Run;
  copied: string | null; copy: (key: string, text: string) => Promise<void>;
}) {
  const configured = status.configured === true;
  const friendCode = String(status.friendCode ?? '');
  return (
    <div class="grid">
      <div class="card glass span-7 squad-hero">
        <h2>A place for your people.</h2>
        <ol class="squad-steps">
          <li><span class="step-number">01</span><div><strong>Connect once.</strong><p class="muted">No email, password, or login screen.</p></div></li>
          <li><span class="step-number">02</span><div><strong>Exchange friend codes.</strong><p class="muted">Each installation keeps its own identity.</p></div></li>
          <li><span class="step-number">03</span><div><strong>Start a party.</strong><p class="muted">A fresh party code. Up to five players.</p></div></li>
        </ol>
      </div>
      <form class="card glass span-5 section" onSubmit={(e) => { e.preventDefault(); void run('connect', () => hostedParty.connect(name.trim())); }}>
        <div class="kicker">YOUR DEVICE</div>
        <h2>Make yourself known.</h2>
        <label class="field">
          <span>Display name</span>
          <input class="input" maxLength={16} placeholder="What should friends call you?" value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)} data-testid="display-name" />
        </label>
        <p class="note">A name, not an account. Your private device session stays on this PC.</p>
        {friendCode && (
          <div class="button-row">
            <span class="code-ticket small">{friendCode}</span>
            <button type="button" class="button button-small" onClick={() => copy('friend', friendCode)}>
              {copied === 'friend' ? 'Copied' : 'Copy friend code'}</button>
          </div>
        )}
        {!configured && (
          <div class="callout" role="note">Online play is not configured in this build. Ask your host for the latest Skelda download. Local map tracking still works.</div>
        )}
        <button type="submit" class="button button-primary" disabled={busy !== null || !name.trim() || !configured}>
          Connect to Skelda</button>
      </form>
    </div>
  );
}

function ConnectedSquad({ view, busy, run, copied, copy, setError }: {
  view: SquadView; busy: string | null; run: Run; copied: string | null;
  copy: (key: string, text: string) => Promise<void>; setError: (text: string | null) => void;
}) {
  const client = hostedParty.client;
  const status = view.status;
  const inParty = status.inParty === true;
  const isHost = status.isHost === true;
  const partyCode = String(status.partyCode ?? '');
  const me = String(status.clientId ?? '');
  const friendIds = new Set(view.friends.map((f) => f.clientId));
  const outgoingIds = new Set(view.outgoing.map((o) => o.clientId));
  const memberIds = new Set(view.members.map((m) => m.clientId));
  const [joinCode, setJoinCode] = useState('');
  const [joinPasteError, setJoinPasteError] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ member: PartyMember; x: number; y: number } | null>(null);
  const disabled = busy !== null;

  const openMenu = (member: PartyMember, x: number, y: number) => {
    if (!isHost || member.clientId === me) return;
    setMenu({ member, x, y });
  };
  useEffect(() => {
    if (menu && (!isHost || !memberIds.has(menu.member.clientId))) setMenu(null);
  }, [isHost, view.members]);

  const seats = Array.from({ length: kMaxMembers }, (_, i) => view.members[i] ?? null);
  return (
    <div class="grid">
      <div class="card glass span-7 section" data-testid="party-area">
        <div class="party-head">
          <div class="kicker">CURRENT PARTY</div>
          <span class="badge badge-accent" data-testid="party-count">{inParty ? `${view.members.length} / 5` : 'NOT IN A PARTY'}</span>
        </div>
        {inParty ? (
          <>
            <h2>{isHost ? 'You’re leading.' : 'You’re together.'}</h2>
            <div class="code-ticket-row">
              <div class="code-ticket">
                <span class="ticket-label">Party code · share to join</span>
                <span class="ticket-code" data-testid="party-code">{partyCode}</span>
              </div>
              <button type="button" class="button button-small" onClick={() => copy('party', partyCode)}>
                {copied === 'party' ? 'Copied' : 'Copy party code'}</button>
            </div>
          </>
        ) : (
          <>
            <h2>Room for your squad.</h2>
            <p class="muted">Create a party or invite an online friend. A separate six-digit code is generated for your party.</p>
          </>
        )}
        <ul class="seats" data-testid="seats">
          {seats.map((member, i) => member ? (
            <li class="seat" data-testid="member-row" onContextMenu={(e) => {
              if (!isHost || member.clientId === me) return;
              e.preventDefault();
              openMenu(member, e.clientX, e.clientY);
            }}>
              <span class="seat-number">{String(i + 1).padStart(2, '0')}</span>
              <div class="seat-body">
                <strong>{member.displayName}{member.clientId === me ? ' · You' : ''}</strong>
                <span class="muted small">{`${member.isHost ? 'Party leader' : 'Party member'} · ${member.currentMap ? mapLabel(member.currentMap) : 'Waiting for a position'}`}</span>
              </div>
              {member.clientId !== me && !friendIds.has(member.clientId) && (
                outgoingIds.has(member.clientId)
                  ? <button type="button" class="button button-small" disabled={disabled}
                      onClick={() => run('cancel-request', () => client.cancelFriendRequest(member.clientId))}>Cancel Request</button>
                  : <button type="button" class="button button-small" disabled={disabled}
                      onClick={() => run('add-member', () => client.addFriend(member.clientId))}>Add Friend</button>
              )}
              {isHost && member.clientId !== me && (
                <button type="button" class="icon-button" aria-label={`Actions for ${member.displayName}`} aria-haspopup="menu"
                  onClick={(e) => {
                    const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
                    openMenu(member, rect.left, rect.bottom + 4);
                  }}>⋯</button>
              )}
            </li>
          ) : (
            <li class="seat seat-open"><span class="seat-number">{String(i + 1).padStart(2, '0')}</span><span class="muted">Open seat</span></li>
          ))}
        </ul>
        {inParty ? (
          <div class="button-row">
            <button type="button" class="button button-danger" disabled={disabled}
              onClick={() => run('leave', () => client.leaveParty())}>Leave party</button>
          </div>
        ) : (
          <div class="party-start">
            <button type="button" class="button button-primary" disabled={disabled}
              onClick={() => run('create', () => client.createParty())}>Create party</button>
            <div class="join-form">
              <span class="muted small">Have a party code?</span>
              <div class="input-row">
                <CodeField digits={kPartyCodeDigits} value={joinCode} onValue={setJoinCode} placeholder="123456" label="Party code"
                  onPasteError={setJoinPasteError} testId="join-code" />
                <button type="button" class="button" disabled={disabled || !isCompleteCode(joinCode, kPartyCodeDigits)}
                  onClick={() => run('join', async () => { await client.joinParty(joinCode); setJoinCode(''); })}>Join party</button>
              </div>
              {joinPasteError && <p class="inline-error" role="alert">{joinPasteError}</p>}
            </div>
          </div>
        )}
        <p class="note">Positions are visible only to current party members. A friend code never grants access to your device.</p>
        {menu && (
          <MemberMenu member={menu.member} x={menu.x} y={menu.y} onClose={() => setMenu(null)} items={[
            {
              label: 'Make leader', run: () => {
                if (!window.confirm(`Make ${menu.member.displayName} the party leader? You will no longer be the leader.`)) return;
                void run('leader', () => client.makeLeader(menu.member.clientId));
              },
            },
            {
              label: 'Kick from party', danger: true, run: () => {
                if (!window.confirm(`Kick ${menu.member.displayName} from your party? Their friend code and friendships will not be removed.`)) return;
                void run('kick', () => client.kickMember(menu.member.clientId));
              },
            },
          ]} />
        )}
      </div>
      <FriendsArea view={view} busy={busy} run={run} copied={copied} copy={copy} setError={setError} />
      <Inbox view={view} busy={busy} run={run} />
    </div>
  );
}

function mapLabel(map: string): string {
  return map.split('-').map((word) => word.charAt(0).toUpperCase() + word.slice(1)).join(' ');
}

interface MenuItem { label: string; danger?: boolean; run: () => void }

// The leader's menu for one member: stays inside the window, keyboard-driven, closes on any
// outside interaction.
function MemberMenu({ member, x, y, items, onClose }: {
  member: PartyMember; x: number; y: number; items: MenuItem[]; onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const margin = 8;
    const left = Math.max(margin, Math.min(x, window.innerWidth - el.offsetWidth - margin));
    const top = Math.max(margin, Math.min(y, window.innerHeight - el.offsetHeight - margin));
    setPlace({ left, top });
    el.querySelector<HTMLButtonElement>('button')?.focus({ preventScroll: true });
  }, [x, y]);
  useEffect(() => {
    const outside = (e: MouseEvent) => { if (!ref.current?.contains(e.target as Node)) onClose(); };
    const close = () => onClose();
    document.addEventListener('mousedown', outside, true);
    window.addEventListener('resize', close);
    window.addEventListener('blur', close);
    window.addEventListener('scroll', close, true);
    return () => {
      document.removeEventListener('mousedown', outside, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('blur', close);
      window.removeEventListener('scroll', close, true);
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => buttons[(i + buttons.length) % buttons.length]?.focus({ preventScroll: true });
    if (e.key === 'ArrowDown') { e.preventDefault(); focus(index + 1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); focus(index - 1); }
    else if (e.key === 'Home') { e.preventDefault(); focus(0); }
    else if (e.key === 'End') { e.preventDefault(); focus(buttons.length - 1); }
    else if (e.key === 'Escape' || e.key === 'Tab') { e.preventDefault(); onClose(); }
  };
  // In the body: a frosted card would otherwise be the fixed menu's containing block.
  return createPortal(
    <div ref={ref} class="member-menu glass" role="menu" aria-label={member.displayName} style={{ left: `${place.left}px`, top: `${place.top}px` }}
      onKeyDown={onKeyDown} data-testid="member-menu">
      <div class="menu-title">{member.displayName}</div>
      {items.map((item) => (
        <button type="button" role="menuitem" class={item.danger ? 'danger' : ''} onClick={() => { onClose(); item.run(); }}>{item.label}</button>
      ))}
    </div>,
    document.body,
  );
}

function FriendsArea({ view, busy, run, copied, copy }: {
  view: SquadView; busy: string | null; run: Run; copied: string | null;
  copy: (key: string, text: string) => Promise<void>; setError: (text: string | null) => void;
}) {
  const client = hostedParty.client;
  const status = view.status;
  const friendCode = String(status.friendCode ?? '');
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState(false);
  const [nameDraft, setNameDraft] = useState('');
  const [code, setCode] = useState('');
  const [pasteError, setPasteError] = useState<string | null>(null);
  const disabled = busy !== null;
  const memberIds = new Set(view.members.map((m) => m.clientId));
  const inParty = status.inParty === true;
  const full = view.members.length >= kMaxMembers;
  const online = view.friends.filter((f) => f.online).length;
  const needle = search.trim().toLowerCase();
  const shown = view.friends
    .filter((f) => !needle || f.displayName.toLowerCase().includes(needle) || f.friendCode.toLowerCase().includes(needle))
    .sort((a, b) => (a.online === b.online ? a.displayName.localeCompare(b.displayName) : a.online ? -1 : 1));

  const invite = (friend: Friend) => run('invite', async () => {
    if (!client.snapshot.party) await client.createParty();
    await client.inviteFriend(friend.clientId);
  });

  return (
    <div class="card glass span-5 section" data-testid="friends-area">
      <div class="kicker">YOUR PC’S FRIEND CODE</div>
      <div class="code-ticket-row">
        <span class="code-ticket"><span class="ticket-code" data-testid="friend-code">{friendCode || 'Available after device connection'}</span></span>
        <button type="button" class="button button-small" disabled={!friendCode} onClick={() => copy('friend', friendCode)}>
          {copied === 'friend' ? 'Copied' : 'Copy friend code'}</button>
      </div>
      <p class="note">Persistent on this installation. Separate from your party code.</p>
      {editing ? (
        <div class="input-row">
          <input class="input" maxLength={16} value={nameDraft} aria-label="Display name"
            onInput={(e) => setNameDraft((e.target as HTMLInputElement).value)} />
          <button type="button" class="button button-small button-primary" disabled={disabled}
            onClick={() => run('name', async () => { await hostedParty.setDisplayName(nameDraft); setEditing(false); })}>Save name</button>
          <button type="button" class="button button-small" onClick={() => setEditing(false)}>Cancel</button>
        </div>
      ) : (
        <p class="you-line">You: <strong data-testid="my-name">{String(status.displayName ?? '')}</strong>{' '}
          <button type="button" class="text-link" onClick={() => { setNameDraft(String(status.displayName ?? '')); setEditing(true); }}>Edit name</button></p>
      )}
      <div class="friends-head">
        <button type="button" class="friends-title" onClick={() => setSearch('')}>{`Friends (${online}/${view.friends.length})`}</button>
        <span class="muted small">{`${online} ONLINE`}</span>
      </div>
      <input class="input" placeholder="Find a friend…" value={search} aria-label="Find a friend"
        onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
      <ul class="friend-list" data-testid="friend-list">
        {shown.map((friend) => {
          const together = memberIds.has(friend.clientId);
          const line = together ? 'In your party' : friend.online ? (friend.inParty ? 'Online · in a party' : 'Online · ready to play') : 'Offline';
          return (
            <li class="friend-row" data-testid="friend-row">
              <span class={`presence ${friend.online ? 'on' : ''}`} aria-hidden="true" />
              <div class="seat-body">
                <strong>{friend.displayName}</strong>
                <span class="muted small">{line}</span>
              </div>
              {view.sentInviteIds.includes(friend.clientId) ? (
                <button type="button" class="button button-small" disabled={disabled}
                  onClick={() => run('cancel-invite', () => client.cancelInvite(friend.clientId))}>Cancel Invite</button>
              ) : friend.online && !together ? (
                <button type="button" class="button button-small button-primary" disabled={disabled || (inParty && full)}
                  onClick={() => invite(friend)}>Invite</button>
              ) : null}
              <button type="button" class="icon-button" aria-label={`Remove ${friend.displayName}`} disabled={disabled}
                onClick={() => {
                  if (!window.confirm(`Remove ${friend.displayName} from friends?`)) return;
                  void run('remove', () => client.removeFriend(friend.clientId));
                }}>×</button>
            </li>
          );
        })}
        {shown.length === 0 && (
          <li class="muted empty-line">{needle ? 'No matching friends.' : 'Your friends will appear here. Exchange codes to get started.'}</li>
        )}
      </ul>
      <div class="add-friend">
        <span class="muted small">Add a friend by code</span>
        <div class="input-row">
          <CodeField digits={kFriendCodeDigits} value={code} onValue={setCode} placeholder="12345" label="Friend code"
            onPasteError={setPasteError} testId="friend-code-input" />
          <button type="button" class="button" disabled={disabled || !isCompleteCode(code, kFriendCodeDigits)}
            onClick={() => run('add', async () => { await client.addFriend(code); setCode(''); })}>Send friend request</button>
        </div>
        {pasteError && <p class="inline-error" role="alert">{pasteError}</p>}
      </div>
    </div>
  );
}

function Inbox({ view, busy, run }: { view: SquadView; busy: string | null; run: Run }) {
  const client = hostedParty.client;
  if (view.invites.length + view.incoming.length + view.outgoing.length === 0) return null;
  const disabled = busy !== null;
  return (
    <div class="card glass span-12 section" data-testid="inbox">
      <h2>Inbox &amp; pending</h2>
      <ul class="inbox-list">
        {view.invites.map((invite) => (
          <li class="friend-row">
            <div class="seat-body"><strong>{invite.fromDisplayName}</strong><span class="muted small">Party invitation</span></div>
            <button type="button" class="button button-small button-primary" disabled={disabled} onClick={() => {
              if (view.status.inParty === true && !window.confirm(kJoinConfirmation)) return;
              void run('join-invite', () => client.acceptInvite(invite.partyCode));
            }}>Join</button>
            <button type="button" class="button button-small" disabled={disabled}
              onClick={() => run('decline-invite', () => client.declineInvite(invite.partyCode))}>Decline</button>
          </li>
        ))}
        {view.incoming.map((request) => (
          <li class="friend-row">
            <div class="seat-body"><strong>{request.displayName}</strong><span class="muted small">Friend request</span></div>
            <button type="button" class="button button-small button-primary" disabled={disabled}
              onClick={() => run('accept', () => client.acceptFriendRequest(request.clientId))}>Accept</button>
            <button type="button" class="button button-small" disabled={disabled}
              onClick={() => run('decline', () => client.declineFriendRequest(request.clientId))}>Decline</button>
          </li>
        ))}
        {view.outgoing.map((request) => (
          <li class="friend-row">
            <div class="seat-body"><strong>{request.displayName}</strong><span class="muted small">Awaiting their acceptance</span></div>
            <button type="button" class="button button-small" disabled={disabled}
              onClick={() => run('cancel', () => client.cancelFriendRequest(request.clientId))}>Cancel Request</button>
          </li>
        ))}
      </ul>
    </div>
  );
}
