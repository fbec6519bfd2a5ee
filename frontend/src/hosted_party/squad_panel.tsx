// The Overview's squad panel: the hosted party at a glance, with a link to the Squad screen.
// The card is in the Overview's first render; the party client it asks is fetched after it.

import { useEffect, useState } from 'preact/hooks';
import { usePoll } from '../hooks';
import { UsersIcon } from '../icons';
import { Link } from '../router';

const party = () => import('./index');

export function SquadPanel() {
  const [status, setStatus] = useState<Record<string, unknown> | null>(null);
  const refresh = () => party().then(({ hostedParty }) => hostedParty.status()).then(setStatus);
  usePoll(refresh, 3000);
  useEffect(() => {
    let mounted = true;
    let offs: (() => void)[] = [];
    void party().then(({ onPartyEvent }) => {
      if (!mounted) return;
      offs = ['centralParty:joined', 'centralParty:left'].map((event) =>
        onPartyEvent(event, () => { void refresh().catch(() => {}); }));
    });
    return () => {
      mounted = false;
      offs.forEach((off) => off());
    };
  }, []);
  const inParty = status?.connected === true && status?.inParty === true;
  return (
    <div class="card glass span-6" data-testid="squad-panel">
      <div class="kicker">YOUR SQUAD</div>
      {inParty ? (
        <>
          <h2>{`${Number(status?.memberCount ?? 0)} players. One party.`}</h2>
          <p class="muted">Party code <span class="badge badge-accent">{String(status?.partyCode ?? '')}</span></p>
        </>
      ) : (
        <>
          <h2>Better with backup.</h2>
          <p class="muted">Exchange PC friend codes, invite your people, and share positions in a private party.</p>
        </>
      )}
      <p style={{ marginTop: '12px' }}>
        <Link href="/party" class="text-link"><UsersIcon /> {inParty ? 'Open your party' : 'Find your friends'} →</Link>
      </p>
    </div>
  );
}
