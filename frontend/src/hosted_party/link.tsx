// Mounted once beside the routes for the page's whole life: connects the hosted party at start,
// publishes processed screenshots' positions, carries out overlay waypoint requests, says
// goodbye when the window unloads, and turns party events into notifications on every screen.

import { useEffect, useRef } from 'preact/hooks';
import { on } from '../backend';
import { navigate } from '../router';
import { useToasts } from '../toasts';
import { hostedParty, onPartyEvent, type WaypointAction } from './index';

export const kJoinConfirmation = 'Leave your current party and join this invitation?';

interface Named { clientId?: string; displayName?: string }
interface InviteEvent { id?: string; partyCode?: string; fromDisplayName?: string }

export function HostedPartyLink() {
  const toasts = useToasts();
  useEffect(() => {
    const notify = (title: string, message: string) => { toasts.show({ type: 'error', title, message }); };
    void hostedParty.autoConnect(notify);
    const offScreenshot = on('integration:screenshotProcessed', (result) => {
      void hostedParty.onScreenshotProcessed(result as never);
    });
    const offWaypoint = on('overlay:waypointAction', (action) => {
      void hostedParty.onWaypointAction(action as WaypointAction, notify);
    });
    const goodbye = () => hostedParty.client.sendUnloadBeacon();
    window.addEventListener('pagehide', goodbye);
    return () => { offScreenshot(); offWaypoint(); window.removeEventListener('pagehide', goodbye); };
  }, []);
  return null;
}

export function PartyNotifications() {
  const toasts = useToasts();
  const requestToasts = useRef(new Map<string, number>());
  const inviteToasts = useRef(new Map<string, number>());
  useEffect(() => {
    const client = hostedParty.client;
    const brief = (type: 'success' | 'info', title: string, message: string, duration: number) =>
      toasts.show({ type, title, message, duration });
    const offs = [
      onPartyEvent('centralParty:friendRequest', (payload) => {
        const request = payload as Named;
        const key = request.clientId ?? '';
        const id = toasts.show({
          type: 'friendRequest', title: 'Friend Request', message: `${request.displayName} wants to be friends!`, duration: 0,
          actions: [
            { label: 'Accept', variant: 'primary', handler: () => client.acceptFriendRequest(key).then(() => undefined) },
            { label: 'Decline', handler: () => client.declineFriendRequest(key).then(() => undefined) },
          ],
        });
        requestToasts.current.set(key, id);
      }),
      onPartyEvent('centralParty:friendRequestCancelled', (payload) => {
        const key = (payload as { fromClientId?: string }).fromClientId ?? '';
        const id = requestToasts.current.get(key);
        if (id !== undefined) toasts.dismiss(id);
        requestToasts.current.delete(key);
      }),
      onPartyEvent('centralParty:friendRequestAccepted', (p) => brief('success', 'Friend Added!', `${(p as Named).displayName} accepted your friend request.`, 5000)),
      onPartyEvent('centralParty:friendRequestDeclined', (p) => brief('info', 'Request Declined', `${(p as Named).displayName} declined your friend request.`, 5000)),
      onPartyEvent('centralParty:invite', (payload) => {
        const invite = payload as InviteEvent;
        const key = invite.id ?? invite.partyCode ?? '';
        const id = toasts.show({
          type: 'partyInvite', title: 'Party Invite', message: `${invite.fromDisplayName} invited you to their party!`, duration: 0,
          actions: [
            {
              label: 'Join Party', variant: 'primary', handler: async () => {
                if (client.snapshot.party && !window.confirm(kJoinConfirmation)) return false;
                await client.acceptInvite(invite.partyCode ?? '');
                navigate('/party');
                return undefined;
              },
            },
            { label: 'Decline', handler: () => client.declineInvite(invite.partyCode ?? '').then(() => undefined) },
          ],
        });
        inviteToasts.current.set(key, id);
      }),
      onPartyEvent('centralParty:inviteCancelled', (payload) => {
        const invite = payload as InviteEvent;
        const key = invite.id ?? invite.partyCode ?? '';
        const id = inviteToasts.current.get(key);
        if (id !== undefined) toasts.dismiss(id);
        inviteToasts.current.delete(key);
      }),
      onPartyEvent('centralParty:inviteAccepted', (p) => brief('success', 'Invite Accepted', `${(p as Named).displayName} joined your party!`, 5000)),
      onPartyEvent('centralParty:inviteDeclined', (p) => brief('info', 'Invite Declined', `${(p as Named).displayName} declined your party invite.`, 5000)),
      onPartyEvent('centralParty:memberJoined', (p) => brief('info', 'Member Joined', `${(p as Named).displayName} joined the party.`, 4000)),
      onPartyEvent('centralParty:memberLeft', () => brief('info', 'Member Left', 'A member left the party.', 4000)),
      onPartyEvent('centralParty:friendOnline', (p) => brief('info', 'Friend Online', `${(p as Named).displayName} is now online.`, 4000)),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  return null;
}
