// The status provider's state machine, kept apart from the page library so it
// can be driven with a fake backend: the latest integration status, the state
// of the bridge to Skelda, the update offer and the update status, shared by
// every page. `sessionOf` is the one reading of "running" and "map connected"
// that every page shows.
//
// Polls: IsRunning every second (GetStatus only when it answers true), the
// update status every second while the update notice is open. Concurrent
// refreshes of one kind may answer out of order; an answer from an older
// refresh than the latest one is discarded.

import type { BridgeState } from './backend';
import type { StatusRecord, UpdateStatus } from './types';

export interface StatusBackend {
  getStatus(): Promise<StatusRecord>;
  isRunning(): Promise<boolean>;
  getUpdateStatus(): Promise<unknown>;
  on(event: string, fn: (data: any) => void): () => void;
  bridgeState(): BridgeState;
  onBridgeState(fn: (state: BridgeState) => void): () => void;
}

export interface StatusState {
  status: StatusRecord | null;
  bridge: BridgeState;
  loading: boolean;
  error: string | null;
  updateOffer: { version: string } | null;
  updateStatus: UpdateStatus | null;
  updateReady: boolean;
  noticeOpen: boolean;
}

export const kIntegrationEvents = [
  'integration:started', 'integration:stopped', 'integration:connected', 'integration:disconnected',
  'integration:mapDetected', 'integration:screenshotProcessed', 'integration:questStatusChanged',
];

const kPollMs = 1000;

// The update status as the interface accepts it, or null for any other answer.
export function readUpdateStatus(value: unknown): UpdateStatus | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.currentVersion !== 'string') return null;
  for (const flag of ['updateAvailable', 'checking', 'downloading', 'installing']) {
    if (typeof v[flag] !== 'boolean') return null;
  }
  return {
    currentVersion: v.currentVersion,
    updateAvailable: v.updateAvailable as boolean,
    checking: v.checking as boolean,
    downloading: v.downloading as boolean,
    installing: v.installing as boolean,
    latestVersion: typeof v.latestVersion === 'string' ? v.latestVersion : '',
    downloadProgress: typeof v.downloadProgress === 'number' ? v.downloadProgress : 0,
    error: typeof v.error === 'string' ? v.error : undefined,
    lastChecked: typeof v.lastChecked === 'string' ? v.lastChecked : undefined,
  };
}

// "connected": tracking with the web map linked; "connecting": tracking, link
// not up yet; "stopped": not tracking; "offline": Skelda itself is out of
// reach, so nothing the last status said can be trusted.
export type MapLink = 'connected' | 'connecting' | 'stopped' | 'offline';

export interface Session {
  running: boolean;
  connected: boolean;
  link: MapLink;
}

export function sessionOf(state: Pick<StatusState, 'status' | 'bridge'>): Session {
  if (state.bridge !== 'open') return { running: false, connected: false, link: 'offline' };
  const running = state.status?.isRunning === true;
  const connected = running && state.status?.connected === true;
  return { running, connected, link: connected ? 'connected' : running ? 'connecting' : 'stopped' };
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export class StatusStore {
  private state: StatusState;
  private readonly subscribers = new Set<(state: StatusState) => void>();
  private readonly stops: Array<() => void> = [];
  private statusSeq = 0;
  private updateSeq = 0;
  private updateTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly backend: StatusBackend) {
    this.state = {
      status: null, bridge: backend.bridgeState(), loading: true, error: null, updateOffer: null, updateStatus: null,
      updateReady: false, noticeOpen: false,
    };
  }

  get(): StatusState {
    return this.state;
  }

  subscribe(fn: (state: StatusState) => void): () => void {
    this.subscribers.add(fn);
    return () => { this.subscribers.delete(fn); };
  }

  start(): void {
    void this.refreshStatus().finally(() => this.set({ loading: false }));
    void this.refreshUpdateStatus();
    const poll = setInterval(() => {
      this.backend.isRunning().then((running) => {
        if (running) void this.refreshStatus();
      }, (error) => console.debug('IsRunning failed', error));
    }, kPollMs);
    this.stops.push(() => clearInterval(poll));
    let lost = false;
    this.stops.push(this.backend.onBridgeState((bridge) => {
      if (bridge === 'closed') lost = true;
      this.set({ bridge });
      // Back in reach after a loss: show fresh values at once.
      if (bridge === 'open' && lost) {
        lost = false;
        void this.refreshStatus();
      }
    }));
    // The bridge may have changed between the store's creation and now.
    if (this.state.bridge !== this.backend.bridgeState()) this.set({ bridge: this.backend.bridgeState() });
    for (const event of kIntegrationEvents) this.stops.push(this.backend.on(event, () => void this.refreshStatus()));
    this.stops.push(this.backend.on('update:available', (data) => {
      const version = typeof data?.version === 'string' ? data.version : '';
      this.set({ updateOffer: { version }, updateReady: false });
      this.setNoticeOpen(true);
      void this.refreshUpdateStatus();
    }));
    this.stops.push(this.backend.on('update:downloading', () => void this.refreshUpdateStatus()));
    this.stops.push(this.backend.on('update:installing', () => void this.refreshUpdateStatus()));
    this.stops.push(this.backend.on('update:ready', () => {
      this.set({ updateReady: true });
      void this.refreshUpdateStatus();
    }));
  }

  stop(): void {
    this.stops.splice(0).forEach((stop) => stop());
    this.setNoticeOpen(false);
  }

  async refreshStatus(): Promise<void> {
    const seq = ++this.statusSeq;
    try {
      const status = await this.backend.getStatus();
      if (seq !== this.statusSeq) return;
      this.set({ status, error: null });
    } catch (error) {
      if (seq !== this.statusSeq) return;
      this.set({ error: messageOf(error, 'Failed to fetch status') });
    }
  }

  async refreshUpdateStatus(): Promise<void> {
    const seq = ++this.updateSeq;
    try {
      const answer = readUpdateStatus(await this.backend.getUpdateStatus());
      if (seq !== this.updateSeq || answer === null) return;
      this.set({ updateStatus: answer });
    } catch (error) {
      console.debug('GetUpdateStatus failed', error);
    }
  }

  setNoticeOpen(open: boolean): void {
    if (open && !this.updateTimer) {
      this.updateTimer = setInterval(() => void this.refreshUpdateStatus(), kPollMs);
    } else if (!open && this.updateTimer) {
      clearInterval(this.updateTimer);
      this.updateTimer = null;
    }
    if (this.state.noticeOpen !== open) this.set({ noticeOpen: open });
  }

  private set(change: Partial<StatusState>): void {
    this.state = { ...this.state, ...change };
    this.subscribers.forEach((fn) => fn(this.state));
  }
}
