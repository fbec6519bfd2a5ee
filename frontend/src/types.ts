// Records exchanged with the backend, as the pages read them. Keys are the
// backend's JSON keys; fields a page does not read are left out or loose.

export interface Binding {
  kind: 'keyboard' | 'mouse';
  code: string;
  keyLabel?: string;
  mouseButton: number;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
}

export interface AutoScreenshotSettings {
  enabled: boolean;
  intervalSeconds: number;
  binding: Binding | null;
}

export interface SetupProgress {
  step: string;
  screenshotKey: string;
  logsSkipped: boolean;
  liveTestDeferred: boolean;
  squadChoice: string;
  questChoice: string;
  autoStart: boolean;
  startNow: boolean;
}

// One inspected screenshot or logs folder; problems come back inside it.
export interface SetupDirectoryInfo {
  path: string;
  valid: boolean;
  message: string;
  problem?: string;
  imageCount: number;
  coordinateCount: number;
  latestScreenshot: string;
  latestScreenshotAt: string;
  latestCoordinateFile: string;
  logCount: number;
  scanLimited: boolean;
}

export interface Config {
  remoteId: string;
  screenshotDir: string;
  logsDir: string;
  autoConnect: boolean;
  autoProcessExisting: boolean;
  positionUpdateThrottleMs: number;
  debugLogging: boolean;
  enableQuestTracking: boolean;
  tarkovTrackerUrl: string;
  tarkovTrackerToken: string;
  tarkovTrackerGameMode: string;
  monitorOptions: { debounceTimeMs: number; [key: string]: unknown };
  reconnectOptions: { reconnectIntervalMs: number; maxReconnectAttempts: number };
  updateSettings: { enableAutoCheck: boolean; [key: string]: unknown };
  partySettings: { enabled: boolean; [key: string]: unknown };
  setupComplete: boolean;
  setupProgress?: SetupProgress;
  autoScreenshot?: AutoScreenshotSettings;
  screenshotCleanupEnabled: boolean;
  [key: string]: unknown;
}

export interface Vector {
  x: number;
  y: number;
  z: number;
  timestamp?: string;
}

export interface StatusRecord {
  isRunning?: boolean;
  connected?: boolean;
  isConfigured?: boolean;
  hasScreenshotDir?: boolean;
  currentMap?: string;
  currentNormalizedMap?: string;
  manualMapOverride?: string;
  lastPosition?: Vector | null;
  lastUpdate?: string;
  websocket?: { connectionUptime?: string; totalReconnects?: number; lastPingTime?: string };
  screenshot?: { processedCount?: number; isMonitoring?: boolean; pendingCount?: number };
  questTracking?: { enabled?: boolean; configured?: boolean };
  [key: string]: unknown;
}

export interface UpdateStatus {
  currentVersion: string;
  updateAvailable: boolean;
  checking: boolean;
  downloading: boolean;
  installing: boolean;
  latestVersion: string;
  downloadProgress: number;
  error?: string;
  lastChecked?: string;
}

export interface UpdateCheckResult {
  version?: string;
  [key: string]: unknown;
}

export interface Notice {
  id: string;
  severity?: string;
  title: string;
  body?: string;
  link?: string;
  linkText?: string;
}

export interface PartyStatus {
  active?: boolean;
  partyCode?: string;
  memberCount?: number;
  [key: string]: unknown;
}

export interface MapChoice {
  id: string;
  displayName: string;
}

export interface TaskProgress {
  id: string;
  complete?: boolean;
  failed?: boolean;
  invalid?: boolean;
}

export interface QuestProgress {
  data?: {
    tasksProgress?: TaskProgress[] | null;
    displayName?: string;
    playerLevel?: number;
    pmcFaction?: string;
  };
}

export interface AutoScreenshotStatus {
  enabled: boolean;
  state: string;
  secondsUntilNext: number;
  lastPressedAt: string;
  error: string;
}

export interface CleanupStatus {
  enabled: boolean;
  nextCleanupAt: string;
  lastCleanupAt: string;
  deletedCount: number;
  skippedCount: number;
  error: string;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
}

export interface LogStats {
  total: number;
  info: number;
  warning: number;
  error: number;
  debug: number;
}
