// "/settings": every preference, saved one second after the last edit.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../backend';
import { tarkovTrackerApiPage, tarkovTrackerUrl } from '../endpoints';
import { useEvent } from '../hooks';
import { FolderIcon, SaveIcon, TargetIcon, WandIcon } from '../icons';
import type { Config, UpdateStatus } from '../types';
import { readUpdateStatus } from '../status';
import { rememberSetupComplete } from '../setup_state';
import { AutoScreenshotPanel, CleanupPanel } from './settings_panels';
import { BadgeView, Check, PageHeading } from '../components';
import type { Badge } from '../components';

const kAutosaveMs = 1000;
const kNoFolderFound = 'No folder was found. Launch Tarkov once, or choose the folder with Browse.';

export function SettingsPage() {
  const [config, setConfig] = useState<Config | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [edits, setEdits] = useState(0);
  const [saving, setSaving] = useState(false);
  const [saveBadge, setSaveBadge] = useState<Badge | null>(null);
  const [badges, setBadges] = useState<Record<string, Badge | null>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus | null>(null);
  const latest = useRef<Config | null>(null);
  latest.current = config;

  const badge = (key: string, value: Badge | null) => setBadges((all) => ({ ...all, [key]: value }));

  useEffect(() => {
    api.getConfig().then(setConfig, (e) => setLoadError(errorText(e, 'Failed to load settings')));
  }, []);
  const refreshUpdateStatus = () => api.getUpdateStatus().then((s) => {
    const read = readUpdateStatus(s);
    if (read) setUpdateStatus(read);
  }, (e) => console.debug('GetUpdateStatus failed', e));
  useEffect(() => { void refreshUpdateStatus(); }, []);

  useEffect(() => {
    if (!saveBadge || saveBadge.tone !== 'success') return;
    const timer = setTimeout(() => setSaveBadge(null), 3000);
    return () => clearTimeout(timer);
  }, [saveBadge]);

  // Saves the whole copy; answers the failure's text, or null once saved.
  const inFlight = useRef<Promise<string | null> | null>(null);
  const save = (): Promise<string | null> => {
    const copy = latest.current;
    if (!copy) return Promise.resolve(null);
    setSaving(true);
    const done = api.saveConfig(copy).then(() => {
      setSaveBadge({ tone: 'success', text: 'Settings saved!' });
      return null;
    }, (e) => {
      const text = errorText(e, 'Failed to save');
      setSaveBadge({ tone: 'error', text });
      return text;
    }).finally(() => {
      if (inFlight.current === done) inFlight.current = null;
      setSaving(false);
    });
    inFlight.current = done;
    return done;
  };

  // One save a second after the last edit; the first load is not an edit.
  const pendingSave = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (edits === 0) return;
    const timer = setTimeout(() => { pendingSave.current = null; void save(); }, kAutosaveMs);
    pendingSave.current = timer;
    return () => clearTimeout(timer);
  }, [edits]);

  // Stores every edit made so far, for calls that read the saved configuration.
  const saveEdits = async () => {
    let failure: string | null = null;
    if (pendingSave.current) {
      clearTimeout(pendingSave.current);
      pendingSave.current = null;
      failure = await save();
    } else if (inFlight.current) {
      failure = await inFlight.current;
    }
    if (failure !== null) throw new Error(failure);
  };

  // "/settings#field" opens at that field, ready for input.
  const loaded = config !== null;
  useEffect(() => {
    if (!loaded || !location.hash) return;
    const field = document.getElementById(location.hash.slice(1));
    field?.scrollIntoView({ block: 'center' });
    field?.focus({ preventScroll: true });
  }, [loaded]);

  const edit = (change: (c: Config) => Config) => {
    setConfig((c) => (c ? change(c) : c));
    setEdits((n) => n + 1);
  };
  // Values the backend already stored through their own methods.
  const adopt = (change: (c: Config) => Config) => setConfig((c) => (c ? change(c) : c));

  // A captured remote ID is already stored; the copy takes it so a later save keeps it.
  useEvent('config:remoteIdUpdated', (id) => {
    if (typeof id === 'string' && id) adopt((c) => ({ ...c, remoteId: id }));
  });

  const runControl = async (key: string, action: () => Promise<void>, fallback: string) => {
    if (busy) return;
    setBusy(key);
    badge(key, null);
    try {
      await action();
    } catch (e) {
      badge(key, { tone: 'error', text: errorText(e, fallback) });
    } finally {
      setBusy(null);
    }
  };

  useEvent('update:available', (data) => {
    badge('updates', { tone: 'info', text: `Update available: v${data?.version ?? ''}` });
    void refreshUpdateStatus();
  });
  useEvent('update:ready', () => {
    badge('updates', { tone: 'success', text: 'Update ready! Please restart the application.' });
    void refreshUpdateStatus();
  });

  const openWizard = () => runControl('wizard', async () => {
    // The wizard's save carries any edit still waiting for its autosave; that
    // autosave must not run afterwards and mark setup complete again.
    if (pendingSave.current) clearTimeout(pendingSave.current);
    pendingSave.current = null;
    const current = latest.current!;
    if (await api.isRunning()) await api.stopIntegration();
    const progress = {
      step: 'welcome',
      screenshotKey: current.setupProgress?.screenshotKey || 'PrintScreen',
      logsSkipped: false,
      liveTestDeferred: false,
      squadChoice: current.partySettings?.enabled ? 'yes' : '',
      questChoice: current.enableQuestTracking ? 'yes' : '',
      autoStart: current.autoConnect,
      startNow: true,
    };
    await api.saveConfig({ ...current, autoConnect: false, setupComplete: false, setupProgress: progress });
    rememberSetupComplete(false);
    location.assign('/');
  }, 'Failed to save');

  if (!config) {
    return (
      <section class="page">
        <PageHeading kicker="SKELDA / PREFERENCES" title="Settings" lead="Make Skelda work for you." />
        {loadError ? <div class="page-error" role="alert">{loadError}</div> : <p class="muted">Loading...</p>}
      </section>
    );
  }

  const set = <K extends keyof Config>(key: K, value: Config[K]) => edit((c) => ({ ...c, [key]: value }));

  return (
    <section class="page">
      <PageHeading kicker="SKELDA / PREFERENCES" title="Settings" lead="Make Skelda work for you.">
        <BadgeView badge={saveBadge} testId="save-badge" />
        <BadgeView badge={badges.wizard} />
        <button type="button" class="button button-primary" disabled={saving} onClick={() => void save()}>
          <SaveIcon />{saving ? 'Saving...' : 'Save'}
        </button>
        <button type="button" class="button button-secondary" disabled={busy !== null} onClick={openWizard}>
          <WandIcon />Setup Wizard
        </button>
      </PageHeading>

      <div class="grid">
        <Section title="Connection" span={6}>
          <div class="field">
            <label for="remote-id">Remote ID</label>
            <input id="remote-id" class="input" value={config.remoteId} placeholder="Auto-generated on first boot"
              onInput={(e) => set('remoteId', (e.target as HTMLInputElement).value)} />
            <span class="help">Automatically generated. Only change this if you need to match a specific session.</span>
          </div>
          <Check label="Automatically start integration on launch" checked={config.autoConnect}
            onChange={(v) => set('autoConnect', v)} />
          <div class="button-row">
            <button type="button" class="button button-secondary" disabled={busy !== null}
              onClick={() => runControl('test', async () => {
                await api.testConnection();
                badge('test', { tone: 'success', text: 'Connected!' });
              }, 'Failed')}>
              <TargetIcon />{busy === 'test' ? 'Testing...' : 'Test Connection'}
            </button>
            <BadgeView badge={badges.test} testId="test-badge" />
          </div>
        </Section>

        <Section title="Directories" span={6}>
          <DirectoryField id="screenshot-dir" label="Screenshot Directory" value={config.screenshotDir}
            onInput={(v) => set('screenshotDir', v)} badge={badges.screenshotDir} busy={busy !== null}
            onBrowse={() => runControl('screenshotDir', async () => {
              const dir = await api.selectScreenshotDirectory();
              if (dir) set('screenshotDir', dir);
            }, 'Failed')}
            onDetect={() => runControl('screenshotDir', async () => {
              const dir = await api.getDefaultScreenshotDir();
              if (!dir) throw new Error('Screenshot folder was not found. Choose its actual location with Browse.');
              set('screenshotDir', dir);
            }, 'Screenshot folder was not found. Choose its actual location with Browse.')} />
          <DirectoryField id="logs-dir" label="Logs Directory" value={config.logsDir}
            onInput={(v) => set('logsDir', v)} badge={badges.logsDir} busy={busy !== null}
            onBrowse={() => runControl('logsDir', async () => {
              const dir = await api.selectLogsDirectory();
              if (dir) set('logsDir', dir);
            }, 'Failed')}
            onDetect={() => runControl('logsDir', async () => {
              // Nothing found is an empty answer: the folder already entered stays.
              const dir = await api.getDefaultLogsDir();
              if (!dir) throw new Error(kNoFolderFound);
              set('logsDir', dir);
            }, 'Failed')}
            note="Required for automatic map detection and quest tracking." />
          <Check label="Process existing screenshots on start" checked={config.autoProcessExisting}
            onChange={(v) => set('autoProcessExisting', v)} />
        </Section>

        <Section title="Automatic screenshots" span={6}>
          <AutoScreenshotPanel initial={config.autoScreenshot}
            onStored={(settings) => adopt((c) => ({ ...c, autoScreenshot: settings }))} />
        </Section>

        <Section title="Screenshot cleanup" span={6}>
          <CleanupPanel folder={config.screenshotDir} configured={config.screenshotCleanupEnabled}
            onStored={(enabled) => adopt((c) => ({ ...c, screenshotCleanupEnabled: enabled }))} />
        </Section>

        <Section title="Quest Tracking" span={6}>
          <Check label="Sync quest progress to TarkovTracker" checked={config.enableQuestTracking}
            onChange={(v) => set('enableQuestTracking', v)} />
          {config.enableQuestTracking && (
            <>
              <div class="field">
                <label for="tracker-url">TarkovTracker URL</label>
                <input id="tracker-url" class="input" value={config.tarkovTrackerUrl} placeholder={tarkovTrackerUrl}
                  onInput={(e) => set('tarkovTrackerUrl', (e.target as HTMLInputElement).value)} />
              </div>
              <div class="field">
                <label for="tracker-token">API Token</label>
                <input id="tracker-token" class="input" type="password" autocomplete="off" value={config.tarkovTrackerToken}
                  placeholder="Your TarkovTracker API token"
                  onInput={(e) => set('tarkovTrackerToken', (e.target as HTMLInputElement).value)} />
                <span class="help">
                  Create a token with the Get Progress and Write Progression permissions on the{' '}
                  <button type="button" class="text-link" onClick={() => api.openURL(tarkovTrackerApiPage).catch(() => {})}>
                    TarkovTracker API
                  </button>{' '}page. Skelda marks your completed quests with it.
                </span>
              </div>
              <div class="button-row">
                <button type="button" class="button button-secondary" disabled={busy !== null || !config.tarkovTrackerToken}
                  onClick={() => runControl('token', async () => {
                    // The backend checks the stored token, so the one in the field is stored first.
                    await saveEdits();
                    await api.validateQuestToken();
                    badge('token', { tone: 'success', text: 'Token valid!' });
                  }, 'Validation failed')}>Validate Token</button>
                <BadgeView badge={badges.token} />
              </div>
              <div class="field">
                <label for="game-mode">Game Mode</label>
                <select id="game-mode" class="input" value={config.tarkovTrackerGameMode || 'pvp'}
                  onChange={(e) => set('tarkovTrackerGameMode', (e.target as HTMLSelectElement).value)}>
                  <option value="pvp">PVP</option>
                  <option value="pve">PVE</option>
                </select>
              </div>
            </>
          )}
        </Section>

        <Section title="Advanced" span={6}>
          <div class="fields-2">
            <NumberField id="throttle" label="Position Throttle (ms)" value={config.positionUpdateThrottleMs} fallback={1000}
              onChange={(v) => set('positionUpdateThrottleMs', v)} />
            <NumberField id="debounce" label="Screenshot Debounce (ms)" value={config.monitorOptions.debounceTimeMs} fallback={500}
              onChange={(v) => edit((c) => ({ ...c, monitorOptions: { ...c.monitorOptions, debounceTimeMs: v } }))} />
            <NumberField id="reconnect-interval" label="Reconnect Interval (ms)" value={config.reconnectOptions.reconnectIntervalMs}
              fallback={5000}
              onChange={(v) => edit((c) => ({ ...c, reconnectOptions: { ...c.reconnectOptions, reconnectIntervalMs: v } }))} />
            <NumberField id="reconnect-attempts" label="Max Reconnect Attempts" value={config.reconnectOptions.maxReconnectAttempts}
              fallback={10}
              onChange={(v) => edit((c) => ({ ...c, reconnectOptions: { ...c.reconnectOptions, maxReconnectAttempts: v } }))} />
          </div>
          <Check label="Enable debug logging" checked={config.debugLogging} onChange={(v) => set('debugLogging', v)} />
        </Section>

        <Section title="Automatic updates" span={12}>
          <Check label="Automatically check and download Skelda updates" checked={config.updateSettings.enableAutoCheck}
            disabled={busy === 'autoUpdate'}
            onChange={(v) => runControl('autoUpdate', async () => {
              await api.setAutoUpdateCheck(v);
              adopt((c) => ({ ...c, updateSettings: { ...c.updateSettings, enableAutoCheck: v } }));
            }, 'Failed')} />
          <BadgeView badge={badges.autoUpdate} />
          <p class="note">Updates are verified against Skelda’s signing key. You choose when to restart.</p>
          {updateStatus && (
            <p class="muted">
              {`Current version v${updateStatus.currentVersion}`}
              {updateStatus.latestVersion && updateStatus.latestVersion !== updateStatus.currentVersion
                ? ` · Latest v${updateStatus.latestVersion}` : ''}
            </p>
          )}
          <div class="button-row">
            <button type="button" class="button button-secondary" disabled={busy !== null}
              onClick={() => runControl('updates', async () => {
                const result = await api.checkForUpdates();
                if (result?.version) {
                  badge('updates', { tone: 'info', text: `Update available: v${result.version}` });
                } else {
                  badge('updates', { tone: 'success', text: 'You are on the latest version!' });
                  setTimeout(() => setBadges((all) => (all.updates?.text === 'You are on the latest version!'
                    ? { ...all, updates: null } : all)), 3000);
                }
                void refreshUpdateStatus();
              }, 'Check failed')}>Check for updates</button>
            <BadgeView badge={badges.updates} testId="updates-badge" />
          </div>
        </Section>
      </div>
    </section>
  );
}

function Section({ title, span, children }: { title: string; span: number; children: ComponentChildren }) {
  return (
    <section class={`card glass section span-${span}`} aria-label={title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function DirectoryField({ id, label, value, onInput, onBrowse, onDetect, badge, busy, note }: {
  id: string; label: string; value: string; onInput: (v: string) => void; onBrowse: () => void; onDetect: () => void;
  badge: Badge | null | undefined; busy: boolean; note?: string;
}) {
  return (
    <div class="field">
      <label for={id}>{label}<span class="required" aria-label="required">*</span></label>
      <div class="input-row">
        <input id={id} class="input" value={value} required onInput={(e) => onInput((e.target as HTMLInputElement).value)} />
        <button type="button" class="button button-secondary" disabled={busy} onClick={onBrowse}><FolderIcon />Browse</button>
        <button type="button" class="button button-secondary" disabled={busy} onClick={onDetect}>Auto-detect</button>
      </div>
      {note && <span class="help">{note}</span>}
      <BadgeView badge={badge} testId={`${id}-badge`} />
    </div>
  );
}

// A whole-number field: what does not parse as an integer is stored as `fallback`.
function NumberField({ id, label, value, fallback, onChange }:
  { id: string; label: string; value: number; fallback: number; onChange: (value: number) => void }) {
  const [text, setText] = useState(String(value));
  const focused = useRef(false);
  useEffect(() => { if (!focused.current) setText(String(value)); }, [value]);
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} class="input" inputMode="numeric" value={text}
        onFocus={() => { focused.current = true; }}
        onBlur={() => { focused.current = false; setText(String(value)); }}
        onInput={(e) => {
          const raw = (e.target as HTMLInputElement).value;
          setText(raw);
          const parsed = /^\s*-?\d+\s*$/.test(raw) ? Number.parseInt(raw, 10) : Number.NaN;
          onChange(Number.isNaN(parsed) ? fallback : parsed);
        }} />
    </div>
  );
}
