import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readUpdateStatus, sessionOf, StatusStore } from '../src/status';
import type { StatusBackend } from '../src/status';
import type { BridgeState } from '../src/backend';

// A backend whose answers the test releases one by one, in any order.
function fakeBackend() {
  const listeners = new Map<string, Set<(data: unknown) => void>>();
  const waiting: Record<string, Array<{ resolve: (v: any) => void; reject: (e: Error) => void }>> = {
    getStatus: [], isRunning: [], getUpdateStatus: [],
  };
  const defer = (name: string) => new Promise<any>((resolve, reject) => waiting[name].push({ resolve, reject }));
  const bridgeListeners = new Set<(state: BridgeState) => void>();
  let bridge: BridgeState = 'open';
  const backend: StatusBackend = {
    bridgeState: () => bridge,
    onBridgeState(fn) {
      bridgeListeners.add(fn);
      return () => { bridgeListeners.delete(fn); };
    },
    getStatus: () => defer('getStatus'),
    isRunning: () => defer('isRunning'),
    getUpdateStatus: () => defer('getUpdateStatus'),
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return () => listeners.get(event)!.delete(fn);
    },
  };
  const emit = (event: string, data: unknown = null) => listeners.get(event)?.forEach((fn) => fn(data));
  const setBridge = (state: BridgeState) => { bridge = state; bridgeListeners.forEach((fn) => fn(state)); };
  return {
    backend, waiting, emit, setBridge,
    listenerCount: () => [...listeners.values()].reduce((n, s) => n + s.size, 0) + bridgeListeners.size,
  };
}

const update = (extra: Record<string, unknown> = {}) => ({
  currentVersion: '0.1.7', updateAvailable: true, checking: false, downloading: false, installing: false, ...extra,
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('StatusStore', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    vi.spyOn(console, 'debug').mockImplementation(() => {});
  });
  afterEach(() => { vi.useRealTimers(); vi.restoreAllMocks(); });

  it('keeps the newest status when an older GetStatus answers last', async () => {
    const { backend, waiting, emit } = fakeBackend();
    const store = new StatusStore(backend);
    store.start();
    expect(store.get().loading).toBe(true);
    emit('integration:connected');
    emit('integration:mapDetected', 'customs');
    expect(waiting.getStatus).toHaveLength(3);
    waiting.getStatus[2].resolve({ isRunning: true, connected: true, currentMap: 'customs' });
    await settle();
    waiting.getStatus[1].resolve({ isRunning: true, connected: true, currentMap: '' });
    waiting.getStatus[0].resolve({ isRunning: false });
    await settle();
    expect(store.get().status).toEqual({ isRunning: true, connected: true, currentMap: 'customs' });
    expect(store.get().loading).toBe(false);
    store.stop();
  });

  it('discards an update status from an older refresh, and answers that are not update statuses', async () => {
    const { backend, waiting, emit } = fakeBackend();
    const store = new StatusStore(backend);
    store.start();
    emit('update:available', { version: '0.2.0' });
    expect(store.get().updateOffer).toEqual({ version: '0.2.0' });
    expect(store.get().noticeOpen).toBe(true);
    emit('update:downloading');
    expect(waiting.getUpdateStatus).toHaveLength(3);
    waiting.getUpdateStatus[2].resolve(update({ downloading: true, downloadProgress: 40 }));
    await settle();
    waiting.getUpdateStatus[1].resolve(update());
    waiting.getUpdateStatus[0].resolve(update());
    await settle();
    expect(store.get().updateStatus?.downloadProgress).toBe(40);

    // The newest refresh failing or answering nonsense keeps what is shown.
    vi.advanceTimersByTime(1000);
    waiting.getUpdateStatus[3].resolve({ error: 'Updater not initialized' });
    emit('update:ready');
    waiting.getUpdateStatus[4].reject(new Error('unknown method: GetUpdateStatus'));
    await settle();
    expect(store.get().updateReady).toBe(true);
    expect(store.get().updateStatus?.downloading).toBe(true);
    store.stop();
  });

  it('polls IsRunning every second and fetches the status only while running', async () => {
    const { backend, waiting } = fakeBackend();
    const store = new StatusStore(backend);
    store.start();
    waiting.getStatus[0].resolve({ isRunning: false });
    vi.advanceTimersByTime(1000);
    expect(waiting.isRunning).toHaveLength(1);
    waiting.isRunning[0].resolve(false);
    await settle();
    expect(waiting.getStatus).toHaveLength(1);
    vi.advanceTimersByTime(1000);
    waiting.isRunning[1].resolve(true);
    await settle();
    expect(waiting.getStatus).toHaveLength(2);
    vi.advanceTimersByTime(1000);
    waiting.isRunning[2].reject(new Error('Connection to Skelda was lost'));
    await settle();
    expect(waiting.getStatus).toHaveLength(2);
    store.stop();
  });

  it('reports a failed status fetch with its text, or the default text', async () => {
    const { backend, waiting, emit } = fakeBackend();
    const store = new StatusStore(backend);
    store.start();
    waiting.getStatus[0].reject(new Error('remote down'));
    await settle();
    expect(store.get().error).toBe('remote down');
    emit('integration:started');
    waiting.getStatus[1].reject(new Error(''));
    await settle();
    expect(store.get().error).toBe('Failed to fetch status');
    store.stop();
  });

  it('refreshes the update status every second only while the notice is open, and stops cleanly', () => {
    const { backend, waiting, emit, listenerCount } = fakeBackend();
    const store = new StatusStore(backend);
    store.start();
    vi.advanceTimersByTime(3000);
    expect(waiting.getUpdateStatus).toHaveLength(1);
    emit('update:available', { version: '0.2.0' });
    vi.advanceTimersByTime(3000);
    expect(waiting.getUpdateStatus).toHaveLength(5);
    store.setNoticeOpen(false);
    vi.advanceTimersByTime(3000);
    expect(waiting.getUpdateStatus).toHaveLength(5);
    store.stop();
    expect(listenerCount()).toBe(0);
    vi.advanceTimersByTime(3000);
    expect(waiting.isRunning).toHaveLength(9);
  });
});

describe('one reading of the connection', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    vi.spyOn(console, 'debug').mockImplementation(() => {});
  });
  afterEach(() => { vi.useRealTimers(); vi.restoreAllMocks(); });

  it.each([
    ['open', { isRunning: true, connected: true }, { running: true, connected: true, link: 'connected' }],
    ['open', { isRunning: true, connected: false }, { running: true, connected: false, link: 'connecting' }],
    ['open', { isRunning: false, connected: false }, { running: false, connected: false, link: 'stopped' }],
    // A stale "connected" of a stopped integration is not a live link.
    ['open', { isRunning: false, connected: true }, { running: false, connected: false, link: 'stopped' }],
    ['open', null, { running: false, connected: false, link: 'stopped' }],
    // Skelda out of reach: the last status says nothing about now.
    ['closed', { isRunning: true, connected: true }, { running: false, connected: false, link: 'offline' }],
    ['connecting', { isRunning: true, connected: true }, { running: false, connected: false, link: 'offline' }],
  ] as const)('bridge %s with status %j reads as %j', (bridge, status, session) => {
    expect(sessionOf({ bridge, status })).toEqual(session);
  });

  it('follows the bridge: offline while it is lost, and a fresh status once it is back', async () => {
    const { backend, waiting, setBridge } = fakeBackend();
    const store = new StatusStore(backend);
    store.start();
    waiting.getStatus[0].resolve({ isRunning: true, connected: true });
    await settle();
    expect(sessionOf(store.get()).link).toBe('connected');

    setBridge('closed');
    expect(store.get().bridge).toBe('closed');
    expect(sessionOf(store.get())).toEqual({ running: false, connected: false, link: 'offline' });
    setBridge('connecting');
    expect(waiting.getStatus).toHaveLength(1);
    setBridge('open');
    expect(waiting.getStatus).toHaveLength(2);
    waiting.getStatus[1].resolve({ isRunning: false });
    await settle();
    expect(sessionOf(store.get()).link).toBe('stopped');
    store.stop();
  });

  it('takes a bridge that opened between the store\'s creation and its start', () => {
    const { backend, setBridge } = fakeBackend();
    setBridge('connecting');
    const store = new StatusStore(backend);
    setBridge('open');
    store.start();
    expect(store.get().bridge).toBe('open');
    store.stop();
  });

  it('asks once at start: the first opening of the bridge is not a recovery', () => {
    const { backend, waiting, setBridge } = fakeBackend();
    setBridge('connecting');
    const store = new StatusStore(backend);
    expect(store.get().bridge).toBe('connecting');
    store.start();
    setBridge('open');
    expect(waiting.getStatus).toHaveLength(1);
    store.stop();
  });
});

describe('readUpdateStatus', () => {
  it.each([
    [null],
    ['ready'],
    [{ currentVersion: '0.1.7' }],
    [{ ...update(), checking: 'no' }],
    [{ ...update(), currentVersion: 7 }],
  ])('ignores %j', (value) => { expect(readUpdateStatus(value)).toBeNull(); });

  it('fills the optional fields', () => {
    expect(readUpdateStatus(update())).toMatchObject({ latestVersion: '', downloadProgress: 0 });
    expect(readUpdateStatus(update({ latestVersion: '0.2.0', downloadProgress: 12.5, error: 'x' })))
      .toMatchObject({ latestVersion: '0.2.0', downloadProgress: 12.5, error: 'x' });
  });
});
