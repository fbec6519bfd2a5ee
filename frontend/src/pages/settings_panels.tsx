// The automatic-screenshot and screenshot-cleanup panels of the Settings page.
// Each polls its status every second and applies a change at once through its
// own bound method.

import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../backend';
import { bindingText } from '../format';
import { recordKeyDown, recordKeyUp, recordMouseUp, swallowFollowUp } from '../recording';
import type { RecordedInput } from '../recording';
import { usePoll } from '../hooks';
import type { AutoScreenshotSettings, AutoScreenshotStatus, Binding, CleanupStatus } from '../types';
import { Check } from '../components';

const kDefaultAutoScreenshot: AutoScreenshotSettings = { enabled: false, intervalSeconds: 30, binding: null };
const kIntervalError = 'Choose a whole-number interval between 10 and 60 seconds.';
const kWindowsKeyError = 'Windows-key bindings are not supported. Choose a game screenshot key or mouse button.';

function parseInterval(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const value = Number.parseInt(text, 10);
  return value >= 10 && value <= 60 ? value : null;
}

function autoScreenshotStatusText(status: AutoScreenshotStatus | null): string {
  if (!status?.enabled) return 'Off';
  let text: string;
  switch (status.state) {
    case 'countdown': text = `Next binding press in ${status.secondsUntilNext}s`; break;
    case 'waiting-for-release': text = 'Paused while keys or the screenshot button are held'; break;
    case 'error': text = 'Screenshot input was blocked'; break;
    default: text = 'Waiting for Tarkov to be the active window';
  }
  if (status.lastPressedAt) {
    const time = Date.parse(status.lastPressedAt);
    text += ` · Last binding press: ${Number.isNaN(time) ? status.lastPressedAt : new Date(time).toLocaleTimeString()}`;
  }
  return text;
}

export function AutoScreenshotPanel({ initial, onStored }:
  { initial: AutoScreenshotSettings | undefined; onStored: (settings: AutoScreenshotSettings) => void }) {
  const [settings, setSettings] = useState<AutoScreenshotSettings>({ ...kDefaultAutoScreenshot, ...initial });
  const [intervalText, setIntervalText] = useState(String(settings.intervalSeconds));
  const [status, setStatus] = useState<AutoScreenshotStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [recording, setRecording] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  usePoll(() => api.getAutoScreenshotStatus().then(setStatus), 1000);

  const store = async (next: AutoScreenshotSettings) => {
    setSaving(true);
    setError(null);
    try {
      const normalized = { ...kDefaultAutoScreenshot, ...(await api.setAutoScreenshotSettings(next)) };
      setSettings(normalized);
      setIntervalText(String(normalized.intervalSeconds));
      onStored(normalized);
    } catch (e) {
      setError(errorText(e, 'Failed to save'));
    } finally {
      setSaving(false);
    }
  };

  const latest = useRef({ settings, intervalText, store });
  latest.current = { settings, intervalText, store };

  // Listeners go in before the browser paints "Listening…", so no key pressed after that is missed.
  useLayoutEffect(() => {
    if (!recording) return;
    let done = false;
    const finish = (binding: Binding) => {
      done = true;
      swallowFollowUp(window, binding);
      setRecording(false);
      setMessage(null);
      const { settings: current, intervalText: text, store: save } = latest.current;
      const interval = parseInterval(text);
      void save({ ...current, binding, intervalSeconds: interval ?? current.intervalSeconds });
    };
    const cancel = (why: string | null) => { done = true; setRecording(false); setMessage(why); };
    const swallow = (event: Event) => { event.preventDefault(); event.stopImmediatePropagation(); };
    const take = (result: RecordedInput) => {
      if (done) return;
      if (result === 'cancel') cancel(null);
      else if (result === 'windows') setMessage(kWindowsKeyError);
      else if (result !== 'ignore') finish(result);
    };
    const onKeyDown = (event: KeyboardEvent) => { swallow(event); take(recordKeyDown(event)); };
    const onKeyUp = (event: KeyboardEvent) => { swallow(event); take(recordKeyUp(event)); };
    const onMouseUp = (event: MouseEvent) => { swallow(event); take(recordMouseUp(event)); };
    const onBlur = () => cancel('Recording cancelled because Skelda lost focus.');
    const swallowed = ['mousedown', 'click', 'auxclick', 'contextmenu', 'dblclick'];
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('mouseup', onMouseUp, true);
    swallowed.forEach((name) => window.addEventListener(name, swallow, true));
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
      window.removeEventListener('mouseup', onMouseUp, true);
      swallowed.forEach((name) => window.removeEventListener(name, swallow, true));
      window.removeEventListener('blur', onBlur);
    };
  }, [recording]);

  const toggle = (enabled: boolean) => {
    if (enabled) {
      const interval = parseInterval(intervalText);
      if (interval === null) return setError(kIntervalError);
      void store({ ...settings, enabled, intervalSeconds: interval });
    } else {
      void store({ ...settings, enabled });
    }
  };

  return (
    <>
      <Check label="Automatically take screenshots" checked={settings.enabled}
        disabled={saving || recording || (!settings.binding && !settings.enabled)} onChange={toggle} />
      <div class="field">
          <label for="auto-interval">Interval (10–60 seconds)</label>
          <input id="auto-interval" class="input" type="number" min={10} max={60} step={1} value={intervalText}
            onInput={(e) => setIntervalText((e.target as HTMLInputElement).value)}
            onBlur={() => {
              const interval = parseInterval(intervalText);
              if (interval === null) return setError(kIntervalError);
              setError(null);
              if (interval !== settings.intervalSeconds) void store({ ...settings, intervalSeconds: interval });
            }} />
      </div>
      <div class="field">
          <span class="field-label">Screenshot key / mouse button</span>
          <div class="input-row">
            <span class="input binding" data-testid="binding-text">{bindingText(settings.binding)}</span>
            <button type="button" class="button button-secondary" disabled={saving || recording}
              onClick={() => { setMessage(null); setRecording(true); }}>
              {recording ? 'Listening…' : 'Record binding'}
            </button>
          </div>
      </div>
      {recording && (
        <p class="badge badge-accent" role="status">
          Press your screenshot key or click a mouse button now. Escape cancels. You can hold Ctrl, Alt or Shift with the binding.
        </p>
      )}
      {message && <p class="inline-error" role="alert">{message}</p>}
      {error && <p class="inline-error" role="alert" data-testid="auto-error">{error}</p>}
      <p class="status-line" data-testid="auto-status">{autoScreenshotStatusText(status)}</p>
      {status?.enabled && status.error && <p class="inline-error">{status.error}</p>}
      <p class="note">
        Record the same binding you use for screenshots in Tarkov. Mouse buttons 1–5 are supported. Skelda only sends it
        while Tarkov is the active window; switching away pauses the timer. Enable tracking to process the resulting
        screenshots.
      </p>
      <p class="note">
        A wrong binding will trigger its other in-game action. Review the game's current automation rules before
        enabling. Skelda does not change your game controls or bypass input restrictions.
      </p>
    </>
  );
}

export function CleanupPanel({ folder, configured, onStored }:
  { folder: string; configured: boolean; onStored: (enabled: boolean) => void }) {
  const [status, setStatus] = useState<CleanupStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  usePoll(() => api.getScreenshotCleanupStatus().then(setStatus), 1000);
  // The saved choice, even when the folder could not be opened: then the box stays ticked beside the
  // reason, so the user can switch it off (while it is on, every save checks the folder).
  const enabled = configured || (status?.enabled ?? false);

  const toggle = async (on: boolean) => {
    if (on && !window.confirm(
      'Permanently delete recognized Tarkov screenshots from your configured screenshot folder every 30 minutes?\n\n'
      + `${folder}\n\n`
      + 'This cannot be undone. Other files and subfolders are kept; files created in the last 10 seconds wait for the next pass.',
    )) return;
    setSaving(true);
    setError(null);
    try {
      await api.setScreenshotCleanupEnabled(on);
      onStored(on);
      setStatus(await api.getScreenshotCleanupStatus());
    } catch (e) {
      setError(errorText(e, 'Failed to save'));
    } finally {
      setSaving(false);
    }
  };

  const localTime = (value: string) => {
    const time = Date.parse(value);
    return Number.isNaN(time) ? value : new Date(time).toLocaleString();
  };

  return (
    <>
      <Check label="Delete Tarkov screenshots every 30 minutes" checked={enabled}
        disabled={saving || (!folder && !enabled)} onChange={(on) => void toggle(on)} />
      {error && <p class="inline-error" role="alert" data-testid="cleanup-error">{error}</p>}
      {enabled && status?.nextCleanupAt && (
        <p class="status-line">
          {`Next cleanup: ${localTime(status.nextCleanupAt)}`}
          {status.lastCleanupAt
            ? ` · Last pass: ${status.deletedCount} deleted, ${status.skippedCount} skipped` : ''}
        </p>
      )}
      {enabled && status?.error && <p class="inline-error">{status.error}</p>}
      <p class="note">
        Clears recognized game screenshots from your configured screenshot folder while Skelda is running. The first
        cleanup is 30 minutes after enabling—not immediately, and not dependent on raid length.
      </p>
      <p class="note">
        Permanent deletion (not the Recycle Bin). Unrelated files, subfolders, links, and files created in the last 10
        seconds are kept. Busy files wait for the next cleanup.
      </p>
    </>
  );
}
