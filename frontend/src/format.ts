// Texts the pages build from backend values: relative times, uptimes, the
// build label and channel, positions and input bindings.

import type { Binding } from './types';

// "Never", "12s ago", "5m ago", "3h ago", else the local date and time.
export function relativeTime(value: string | null | undefined, now: number = Date.now()): string {
  if (!value) return 'Never';
  const time = Date.parse(value);
  if (Number.isNaN(time)) return 'Never';
  const seconds = Math.max(0, Math.floor((now - time) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return new Date(time).toLocaleString();
}

// The position panel's line: "Updated " and the relative time of the last
// position, or the first-screenshot line while there is none (the status says
// "Never" or nothing before the first position).
export function lastUpdateText(value: string | null | undefined, now: number = Date.now()): string {
  if (!value || Number.isNaN(Date.parse(value))) return 'Your first in-raid screenshot will appear here.';
  return `Updated ${relativeTime(value, now)}`;
}

// A duration text such as "1h2m3.5s" as "1h 2m"; seconds only without hours
// and minutes; "0s" when nothing is recognised ("250ms" has no minutes).
export function formatUptime(duration: string | null | undefined): string {
  const text = duration ?? '';
  const hours = /(\d+)h/.exec(text);
  const minutes = /(\d+)m(?!s)/.exec(text);
  const seconds = /(?:^|[hm])(\d+(?:\.\d+)?)s/.exec(text);
  const parts: string[] = [];
  if (hours) parts.push(`${Number(hours[1])}h`);
  if (minutes) parts.push(`${Number(minutes[1])}m`);
  if (parts.length > 0) return parts.join(' ');
  if (seconds) return `${Math.floor(Number(seconds[1]))}s`;
  return '0s';
}

// "DEV" for a development build, "v1.2.3" otherwise, "—" when unknown.
export function buildLabel(version: string | null | undefined): string {
  if (!version) return '—';
  if (version === '0.0.0-dev') return 'DEV';
  return `v${version}`;
}

// "BETA" when the version before any "+" holds "-beta" followed by "." or its end.
export function releaseChannel(version: string | null | undefined): 'BETA' | 'STABLE' {
  const core = (version ?? '').split('+')[0];
  return /-beta(\.|$)/.test(core) ? 'BETA' : 'STABLE';
}

// One decimal, "—" for a missing value.
export function formatCoordinate(value: number | null | undefined): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '—';
}

const kMouseNames = ['Left mouse', 'Middle mouse', 'Right mouse', 'Mouse 4 (Back)', 'Mouse 5 (Forward)'];

function inputName(binding: Binding): string {
  if (binding.kind === 'mouse') return kMouseNames[binding.mouseButton] ?? `Mouse ${binding.mouseButton + 1}`;
  if (binding.code === 'PrintScreen') return 'Print Screen';
  if (binding.keyLabel) return binding.keyLabel;
  return binding.code.replace(/^(Key|Digit)/, '').replace(/^Numpad/, 'Numpad ');
}

// "Ctrl + Shift + F12", "Left mouse", or "Not recorded".
export function bindingText(binding: Binding | null | undefined): string {
  if (!binding) return 'Not recorded';
  const parts: string[] = [];
  if (binding.ctrl) parts.push('Ctrl');
  if (binding.alt) parts.push('Alt');
  if (binding.shift) parts.push('Shift');
  parts.push(inputName(binding));
  return parts.join(' + ');
}

// The label stored with a recorded key: "Space", the upper-cased character of
// a one-character key, else the key's name (at most 32 characters).
export function keyLabel(key: string): string {
  if (key === ' ') return 'Space';
  if ([...key].length === 1) return key.toUpperCase();
  return key.slice(0, 32);
}

// Local time of day of an RFC 3339 time, or the text itself when unreadable.
export function localTime(value: string): string {
  const time = Date.parse(value);
  return Number.isNaN(time) ? value : new Date(time).toLocaleTimeString();
}
