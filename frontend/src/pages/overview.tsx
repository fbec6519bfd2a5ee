// "/": the live session at a glance: notices, the tracking controls, the last
// position, map choice, squad and quest progress.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../backend';
import { formatCoordinate, formatUptime, lastUpdateText, relativeTime } from '../format';
import { useAction, useEvent, usePoll, useStatus, useStatusStore } from '../hooks';
import { MapIcon, PinIcon, PlayIcon, RefreshIcon, StopIcon } from '../icons';
import { PageHeading } from '../components';
import { Link, navigate } from '../router';
import { sessionOf } from '../status';
import type { Session } from '../status';
import type { MapChoice, Notice, QuestProgress, StatusRecord } from '../types';
import { SquadPanel } from '../hosted_party/squad_panel';

const kPlaceholderRemoteId = 'your_remote_id_here';

function remoteIdOf(value: unknown): string {
  return typeof value === 'string' && value !== kPlaceholderRemoteId ? value : '';
}

function mapOf(status: StatusRecord | null): string {
  return status?.currentMap || status?.currentNormalizedMap || status?.manualMapOverride || '';
}

// The Settings field that tracking still waits for, or null when it can start.
function missingSetting(status: StatusRecord | null): string | null {
  if (status?.hasScreenshotDir === false) return 'screenshot-dir';
  if (status?.isConfigured === false) return 'remote-id';
  return null;
}

const kLiveLabels = {
  connected: { text: 'Map connected', tone: 'live' },
  connecting: { text: 'Connecting…', tone: 'pending' },
  stopped: { text: 'Tracking stopped', tone: '' },
  offline: { text: 'Map offline', tone: '' },
};

export function OverviewPage() {
  const store = useStatusStore();
  const state = useStatus();
  const { status } = state;
  const session = sessionOf(state);
  const action = useAction();
  const [remoteId, setRemoteId] = useState('');
  const [notices, setNotices] = useState<Notice[]>([]);

  useEffect(() => {
    // Settings may have changed what tracking waits for since the last status.
    void store.refreshStatus();
    api.getConfig().then((config) => setRemoteId(remoteIdOf(config?.remoteId)),
      (error) => console.debug('GetConfig failed', error));
    api.getActiveNotices().then((list) => setNotices(list ?? []), (error) => console.debug('GetActiveNotices failed', error));
  }, []);
  useEvent('config:remoteIdUpdated', (id) => setRemoteId(remoteIdOf(id)));
  useEvent('notice:updated', (list) => setNotices(Array.isArray(list) ? list : []));

  const act = (name: string, fn: () => Promise<unknown>) =>
    action.run(name, fn).finally(() => void store.refreshStatus());

  const { running } = session;
  const map = mapOf(status);
  const live = kLiveLabels[session.link];
  const missing = missingSetting(status);
  // Nothing can be asked of Skelda while it is out of reach.
  const blocked = action.busy !== null || session.link === 'offline';
  const start = () => {
    if (missing) navigate(`/settings#${missing}`);
    else void act('start', api.startIntegration);
  };

  return (
    <section class="page">
      <PageHeading kicker="SKELDA / LIVE SESSION" title="Overview" lead="Everything you need. Nothing in your way.">
        <span class={`live-label ${live.tone}`} data-testid="live-label"><span class="dot" aria-hidden="true" />{live.text}</span>
      </PageHeading>

      {action.error && <div class="page-error" role="alert">{action.error}</div>}

      {notices.map((notice) => (
        <NoticeCard key={notice.id} notice={notice}
          onOpen={(url) => act('notice-link', () => api.openURL(url))}
          onDismiss={() => act('dismiss', () => api.dismissNotice(notice.id))} />
      ))}

      <div class="grid">
        <div class="card glass operation span-7">
          <div>
            <div class="kicker">{running ? 'SESSION IN PROGRESS' : 'NEXT RAID'}</div>
            <h2 data-testid="operation-title">{running ? (map || 'Waiting for a raid') : 'Ready to track'}</h2>
            <p class="lead">
              {running ? 'Take an in-game screenshot to send your next position.'
                : 'Start tracking, then take an in-game screenshot to sync your position.'}
            </p>
          </div>
          <div class="button-row">
            {running ? (
              <button type="button" class="button button-secondary" disabled={blocked}
                onClick={() => act('stop', api.stopIntegration)}><StopIcon />Stop tracking</button>
            ) : (
              <button type="button" class="button button-primary" disabled={blocked}
                onClick={start}><PlayIcon />Start tracking</button>
            )}
            <button type="button" class="button button-secondary" disabled={blocked}
              onClick={() => act('map-window', api.openMapWindow)}><MapIcon />Open map</button>
          </div>
          <div class="links">
            <button type="button" class="text-link" disabled={blocked}
              onClick={() => act('cartograph', api.openCartographBrowser)}>Open Cartograph ↗</button>
            <Link href="/setup" class="text-link">Setup walkthrough →</Link>
          </div>
          <div class="strip">
            <Stat label="CURRENT MAP" value={map || 'Not detected'} />
            <Stat label="UPTIME" value={status?.websocket?.connectionUptime ? formatUptime(status.websocket.connectionUptime) : '—'} />
            <Stat label="SCREENSHOTS" value={String(status?.screenshot?.processedCount ?? 0)} />
          </div>
        </div>

        <PositionPanel status={status} session={session} remoteId={remoteId} />

        {missing && (
          <div class="card glass callout span-12" data-testid="finish-connecting">
            <div>
              <h3>Finish connecting your map.</h3>
              <p class="muted">Set your Remote ID and screenshot folder before starting tracking.</p>
            </div>
            <Link href={`/settings#${missing}`} class="text-link">Open settings →</Link>
          </div>
        )}

        {running && status && !status.currentNormalizedMap && (
          <MapChooser status={status} connected={session.connected} busy={blocked} act={act} />
        )}

        <SquadPanel />

        {status?.questTracking?.enabled && <QuestPanel status={status} />}
      </div>
    </section>
  );
}

function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <div class="stat-label">{label}</div>
      <div class="stat-value" title={value}>{value}</div>
    </div>
  );
}

function NoticeCard({ notice, onOpen, onDismiss }:
  { notice: Notice; onOpen: (url: string) => void; onDismiss: () => void }) {
  const severity = notice.severity === 'critical' || notice.severity === 'warning' ? notice.severity : 'info';
  const label = { critical: 'Critical', warning: 'Warning', info: 'Info' }[severity];
  return (
    <article class="card glass notice-card">
      <div style={{ flex: 1 }}>
        <h3>{notice.title} <span class={`badge pill-${severity}`}>{label}</span></h3>
        {notice.body && <p class="body">{notice.body}</p>}
        {notice.link && (
          <button type="button" class="text-link" style={{ marginTop: '8px' }} onClick={() => onOpen(notice.link!)}>
            {`${notice.linkText || 'Learn more'} →`}
          </button>
        )}
      </div>
      <button type="button" class="icon-button" aria-label="Dismiss notice" onClick={onDismiss}>×</button>
    </article>
  );
}

function PositionPanel({ status, session, remoteId }: { status: StatusRecord | null; session: Session; remoteId: string }) {
  const position = status?.lastPosition;
  const [, tick] = useState(0);
  usePoll(() => tick((n) => n + 1), 1000);
  return (
    <div class="card glass span-5" data-testid="position-panel">
      <div class="position-head">
        <div class="kicker">LAST KNOWN POSITION</div>
        <span class={position ? 'badge badge-success' : 'badge'}>{position ? 'RECORDED' : 'NO DATA'}</span>
      </div>
      <div class="coords">
        {(['x', 'y', 'z'] as const).map((axis) => (
          <div class="coord">
            <div class="stat-label">{axis.toUpperCase()}</div>
            <div class="stat-value" data-testid={`coord-${axis}`}>{formatCoordinate(position?.[axis])}</div>
          </div>
        ))}
      </div>
      <p class="muted" data-testid="last-update">{lastUpdateText(status?.lastUpdate)}</p>
      <ul class="facts" data-testid="status-list">
        <li><span>Map transport</span><span class={session.connected ? 'good' : ''}>{session.connected ? 'Connected' : 'Offline'}</span></li>
        <li><span>Screenshot watcher</span>
          <span class={status?.screenshot?.isMonitoring ? 'good' : ''}>{status?.screenshot?.isMonitoring ? 'Watching' : 'Idle'}</span></li>
        <li><span>Queued screenshots</span><span>{status?.screenshot?.pendingCount ?? 0}</span></li>
        <li><span>Reconnects</span><span>{status?.websocket?.totalReconnects ?? 0}</span></li>
        <li><span>Last ping</span><span>{status?.websocket?.lastPingTime ? relativeTime(status.websocket.lastPingTime) : '—'}</span></li>
        <li><span>Remote ID</span><span data-testid="remote-id">{remoteId || 'Not set'}</span></li>
      </ul>
    </div>
  );
}

function MapChooser({ status, connected, busy, act }: {
  status: StatusRecord; connected: boolean; busy: boolean; act: (name: string, fn: () => Promise<unknown>) => Promise<unknown>;
}) {
  const [maps, setMaps] = useState<MapChoice[] | null>(null);
  const override = status.manualMapOverride || '';
  return (
    <div class="card glass callout span-12" data-testid="map-chooser">
      <div>
        <h3><PinIcon /> Choose the ground you’re on.</h3>
        <p class="muted">Automatic detection needs game logs. Offline raids can use a manual map.</p>
        {!connected && <p class="muted">Map changes will be sent when the map reconnects.</p>}
      </div>
      <div class="button-row">
        {maps === null ? (
          <button type="button" class="button button-secondary" disabled={busy}
            onClick={() => act('load-maps', async () => setMaps(await api.getAvailableMaps() ?? []))}>Select map</button>
        ) : (
          <select class="select" aria-label="Map" value={override} disabled={busy}
            onChange={(event) => {
              const value = (event.target as HTMLSelectElement).value;
              void act('map', () => (value ? api.setManualMapOverride(value) : api.clearManualMapOverride()));
            }}>
            <option value="">Automatic detection</option>
            {maps.map((m) => <option value={m.id}>{m.displayName}</option>)}
          </select>
        )}
        {override && (
          <button type="button" class="button button-secondary" disabled={busy}
            onClick={() => act('clear-map', api.clearManualMapOverride)}>Clear manual map</button>
        )}
      </div>
    </div>
  );
}

function QuestPanel({ status }: { status: StatusRecord }) {
  const enabled = status.questTracking?.enabled === true;
  const configured = status.questTracking?.configured === true;
  const [progress, setProgress] = useState<QuestProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const load = () => {
    setLoading(true);
    setError(null);
    api.getQuestProgress().then(setProgress, (e) => setError(e instanceof Error ? e.message : String(e)))
      .finally(() => setLoading(false));
  };
  useEffect(() => { if (enabled && configured) load(); }, [enabled, configured]);
  const data = progress?.data;
  const valid = (data?.tasksProgress ?? []).filter((t) => !t.invalid);
  const completed = valid.filter((t) => t.complete && !t.failed).length;
  const inProgress = valid.filter((t) => !t.complete && !t.failed).length;
  const failed = valid.filter((t) => t.failed).length;
  return (
    <div class="card glass span-6">
      <div class="position-head">
        <div class="kicker">OPTIONAL / TARKOVTRACKER</div>
        {configured && (
          <button type="button" class="button button-secondary button-small" disabled={loading} onClick={load}>
            <RefreshIcon />Refresh
          </button>
        )}
      </div>
      <h2>Quest progress</h2>
      {!configured ? (
        <p class="muted">
          Add a tracker token with the Get Progress and Write Progression permissions in{' '}
          <Link href="/settings#tracker-token" class="text-link">Settings</Link> to see your progress.
        </p>
      ) : (
        <>
          {error && <p class="inline-error">{error}</p>}
          {loading && <p class="muted">Loading progress…</p>}
          {data && (
            <>
              <p>
                <strong>{data.displayName || 'Player'}</strong>
                <span class="muted">{` Level ${data.playerLevel ?? 0} · ${data.pmcFaction || 'Unknown'}`}</span>
              </p>
              <div class="quest-counts">
                <Stat label="Completed" value={String(completed)} />
                <Stat label="In progress" value={String(inProgress)} />
                <Stat label={`Failed / ${valid.length} total`} value={String(failed)} />
              </div>
            </>
          )}
        </>
      )}
    </div>
  );
}
