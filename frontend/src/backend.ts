// The one module that knows how the page reaches the backend.
//
// In the desktop window the page talks to the App through WebKit script
// messages: calls go out as a JSON envelope string on
// window.webkit.messageHandlers.skelda, answers and events come back through
// window.__skeldaReceive(envelope). Anywhere else (headless mode, a plain
// browser) it uses the loopback WebSocket /bridge with the token of the
// address the page was first opened with (kept for navigation and reloads,
// see address.ts). Envelopes:
// page -> backend {"id":N,"method":"Name","args":[...]};
// backend -> page {"id":N,"result":...} | {"id":N,"error":"text"} | {"event":"name","data":...}.

import type {
  AutoScreenshotSettings, AutoScreenshotStatus, CleanupStatus, Config, LogEntry, LogStats, MapChoice, Notice,
  PartyStatus, QuestProgress, SetupDirectoryInfo, StatusRecord, UpdateCheckResult,
} from './types';
import { openingParameter } from './address';

interface Envelope {
  id?: number;
  result?: unknown;
  error?: string;
  event?: string;
  data?: unknown;
}

type Listener = (data: any) => void;

export type BridgeState = 'connecting' | 'open' | 'closed';

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

interface ScriptMessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { skelda?: ScriptMessageHandler } };
    __skeldaReceive?: (envelope: Envelope) => void;
    skelda?: {
      ready: Promise<void>;
      call: (method: string, ...args: unknown[]) => Promise<any>;
      on: (event: string, fn: Listener) => () => void;
    };
  }
}

export const kConnectionLost = 'Connection to Skelda was lost';
const kReconnectDelayMs = 1000;

const pending = new Map<number, PendingCall>();
const listeners = new Map<string, Set<Listener>>();
const stateListeners = new Set<(state: BridgeState) => void>();
let nextId = 1;
let state: BridgeState = 'connecting';
let send: (text: string) => void = () => {};
let queued: string[] = [];
let markReady: () => void = () => {};
const ready = new Promise<void>((resolve) => { markReady = resolve; });

function setState(next: BridgeState) {
  if (state === next) return;
  state = next;
  stateListeners.forEach((fn) => fn(next));
}

function receive(envelope: Envelope) {
  if (typeof envelope !== 'object' || envelope === null) return;
  if (typeof envelope.event === 'string') {
    listeners.get(envelope.event)?.forEach((fn) => {
      try {
        fn(envelope.data ?? null);
      } catch (error) {
        console.error(`handler of ${envelope.event} failed`, error);
      }
    });
    return;
  }
  if (typeof envelope.id !== 'number') return;
  const call = pending.get(envelope.id);
  if (!call) return;
  pending.delete(envelope.id);
  if (typeof envelope.error === 'string') call.reject(new Error(envelope.error));
  else call.resolve(envelope.result ?? null);
}

function failPending() {
  const calls = [...pending.values()];
  pending.clear();
  queued = [];
  calls.forEach((call) => call.reject(new Error(kConnectionLost)));
}

function connectSocket(url: string) {
  setState('connecting');
  const socket = new WebSocket(url);
  socket.addEventListener('open', () => {
    send = (text) => socket.send(text);
    const waiting = queued;
    queued = [];
    waiting.forEach((text) => socket.send(text));
    setState('open');
    markReady();
  });
  socket.addEventListener('message', (message) => {
    try {
      receive(JSON.parse(String(message.data)));
    } catch (error) {
      console.error('unreadable message from the bridge', error);
    }
  });
  socket.addEventListener('close', () => {
    send = (text) => { queued.push(text); };
    failPending();
    setState('closed');
    setTimeout(() => connectSocket(url), kReconnectDelayMs);
  });
}

function start() {
  const handler = window.webkit?.messageHandlers?.skelda;
  window.__skeldaReceive = receive;
  if (handler) {
    send = (text) => handler.postMessage(text);
    setState('open');
    markReady();
    return;
  }
  send = (text) => { queued.push(text); };
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  connectSocket(`${scheme}://${location.host}/bridge?token=${encodeURIComponent(openingParameter('token') ?? '')}`);
}

// Calls a bound method; rejects with the backend's error text unchanged.
export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  if (state === 'closed') return Promise.reject(new Error(kConnectionLost));
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    send(JSON.stringify({ id, method, args }));
  });
}

// Subscribes to a named backend event; answers the unsubscribe function.
export function on(event: string, fn: Listener): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(fn);
  return () => { set!.delete(fn); };
}

export function bridgeState(): BridgeState {
  return state;
}

export function onBridgeState(fn: (state: BridgeState) => void): () => void {
  stateListeners.add(fn);
  return () => { stateListeners.delete(fn); };
}

// The message of a rejected call, or `fallback` when it carries none.
export function errorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return fallback;
}

start();
// For the browser console and the end-to-end tests.
window.skelda = { ready, call, on };

// Typed wrappers of the bound methods the pages use.
export const api = {
  getConfig: () => call<Config>('GetConfig'),
  saveConfig: (config: Config) => call<null>('SaveConfig', config),
  getVersion: () => call<string>('GetVersion'),
  getStatus: () => call<StatusRecord>('GetStatus'),
  isRunning: () => call<boolean>('IsRunning'),
  startIntegration: () => call<null>('StartIntegration'),
  stopIntegration: () => call<null>('StopIntegration'),
  testConnection: () => call<null>('TestConnection'),
  getAvailableMaps: () => call<MapChoice[]>('GetAvailableMaps'),
  setManualMapOverride: (map: string) => call<null>('SetManualMapOverride', map),
  clearManualMapOverride: () => call<null>('ClearManualMapOverride'),
  openMapWindow: () => call<null>('OpenMapWindow'),
  openCartographBrowser: () => call<null>('OpenCartographBrowser'),
  openURL: (url: string) => call<null>('OpenURL', url),
  getQuestProgress: () => call<QuestProgress>('GetQuestProgress'),
  validateQuestToken: () => call<unknown>('ValidateQuestToken'),
  getActiveNotices: () => call<Notice[] | null>('GetActiveNotices'),
  dismissNotice: (id: string) => call<null>('DismissNotice', id),
  getPartyStatus: () => call<PartyStatus | null>('GetPartyStatus'),
  selectScreenshotDirectory: () => call<string>('SelectScreenshotDirectory'),
  selectLogsDirectory: () => call<string>('SelectLogsDirectory'),
  getDefaultScreenshotDir: () => call<string>('GetDefaultScreenshotDir'),
  getDefaultLogsDir: () => call<string>('GetDefaultLogsDir'),
  selectScreenshotFileDirectory: () => call<string>('SelectScreenshotFileDirectory'),
  inspectSetupDirectory: (path: string, kind: 'screenshots' | 'logs') =>
    call<SetupDirectoryInfo>('InspectSetupDirectory', path, kind),
  openSetupDirectory: (kind: 'screenshots' | 'logs') => call<null>('OpenSetupDirectory', kind),
  openSetupDocuments: () => call<null>('OpenSetupDocuments'),
  clipboardGetText: () => call<string>('ClipboardGetText'),
  clipboardSetText: (text: string) => call<null>('ClipboardSetText', text),
  setAutoScreenshotSettings: (settings: AutoScreenshotSettings) =>
    call<AutoScreenshotSettings>('SetAutoScreenshotSettings', settings),
  getAutoScreenshotStatus: () => call<AutoScreenshotStatus>('GetAutoScreenshotStatus'),
  setScreenshotCleanupEnabled: (enabled: boolean) => call<null>('SetScreenshotCleanupEnabled', enabled),
  getScreenshotCleanupStatus: () => call<CleanupStatus>('GetScreenshotCleanupStatus'),
  getUpdateStatus: () => call<unknown>('GetUpdateStatus'),
  checkForUpdates: () => call<UpdateCheckResult | null>('CheckForUpdates'),
  setAutoUpdateCheck: (enabled: boolean) => call<null>('SetAutoUpdateCheck', enabled),
  downloadUpdate: (version: string) => call<null>('DownloadUpdate', version),
  restartApplication: () => call<null>('RestartApplication'),
  getLogs: () => call<LogEntry[] | null>('GetLogs'),
  getLogStats: () => call<LogStats>('GetLogStats'),
  clearLogs: () => call<null>('ClearLogs'),
  exportLogs: () => call<string>('ExportLogs'),
  windowMinimise: () => call<null>('WindowMinimise'),
  windowToggleMaximise: () => call<null>('WindowToggleMaximise'),
  windowQuit: () => call<null>('WindowQuit'),
  windowStartDrag: () => call<null>('WindowStartDrag'),
};
