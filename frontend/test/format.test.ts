import { describe, expect, it } from 'vitest';
import {
  bindingText, buildLabel, formatCoordinate, formatUptime, keyLabel, lastUpdateText, relativeTime, releaseChannel,
} from '../src/format';
import type { Binding } from '../src/types';

describe('relativeTime', () => {
  const now = Date.parse('2026-05-01T12:00:00Z');
  it.each([
    [null, 'Never'],
    ['', 'Never'],
    ['not a time', 'Never'],
    ['2026-05-01T12:00:00Z', '0s ago'],
    ['2026-05-01T11:59:00.500Z', '59s ago'],
    ['2026-05-01T11:59:00Z', '1m ago'],
    ['2026-05-01T11:00:01Z', '59m ago'],
    ['2026-05-01T11:00:00Z', '1h ago'],
    ['2026-04-30T12:00:01Z', '23h ago'],
    ['2026-05-01T14:00:00+02:00', '0s ago'],
    ['2026-05-01T12:00:30Z', '0s ago'],
  ])('%s -> %s', (value, expected) => {
    expect(relativeTime(value, now)).toBe(expected);
  });

  it('shows the local date and time from a day on', () => {
    const value = '2026-04-30T12:00:00Z';
    expect(relativeTime(value, now)).toBe(new Date(value).toLocaleString());
  });
});

describe('lastUpdateText', () => {
  const now = Date.parse('2026-05-01T12:00:00Z');
  const first = 'Your first in-raid screenshot will appear here.';
  it.each([
    // A running integration answers "Never" until its first position.
    ['Never', first],
    ['', first],
    [undefined, first],
    ['2026-05-01T11:59:55Z', 'Updated 5s ago'],
    ['2026-05-01T13:58:00+02:00', 'Updated 2m ago'],
  ])('%s -> %s', (value, expected) => {
    expect(lastUpdateText(value, now)).toBe(expected);
  });
});

describe('formatUptime', () => {
  it.each([
    ['1h2m3.5s', '1h 2m'],
    ['2m0.5s', '2m'],
    ['3h0m0s', '3h 0m'],
    ['45.987654s', '45s'],
    ['0s', '0s'],
    ['250ms', '0s'],
    ['1m30.25s', '1m'],
    ['', '0s'],
    [null, '0s'],
    ['soon', '0s'],
  ])('%s -> %s', (value, expected) => {
    expect(formatUptime(value)).toBe(expected);
  });
});

describe('build label and channel', () => {
  it.each([
    ['0.0.0-dev', 'DEV', 'STABLE'],
    ['0.1.7', 'v0.1.7', 'STABLE'],
    ['1.4.0-beta.2+abc', 'v1.4.0-beta.2+abc', 'BETA'],
    ['1.4.0-beta', 'v1.4.0-beta', 'BETA'],
    ['1.4.0-rc.1', 'v1.4.0-rc.1', 'STABLE'],
    ['1.4.0-betamax', 'v1.4.0-betamax', 'STABLE'],
    ['1.4.0+build-beta.1', 'v1.4.0+build-beta.1', 'STABLE'],
    ['', '—', 'STABLE'],
    [null, '—', 'STABLE'],
  ])('%s -> %s %s', (version, label, channel) => {
    expect(buildLabel(version)).toBe(label);
    expect(releaseChannel(version)).toBe(channel);
  });
});

describe('bindingText', () => {
  const key = (code: string, extra: Partial<Binding> = {}): Binding =>
    ({ kind: 'keyboard', code, mouseButton: 0, ctrl: false, alt: false, shift: false, ...extra });
  const mouse = (button: number, extra: Partial<Binding> = {}): Binding =>
    ({ kind: 'mouse', code: '', mouseButton: button, ctrl: false, alt: false, shift: false, ...extra });
  it.each([
    [null, 'Not recorded'],
    [key('F12', { keyLabel: 'F12', ctrl: true }), 'Ctrl + F12'],
    [key('KeyP', { ctrl: true, alt: true, shift: true }), 'Ctrl + Alt + Shift + P'],
    [key('KeyP', { keyLabel: 'P' }), 'P'],
    [key('Digit5'), '5'],
    [key('Numpad7'), 'Numpad 7'],
    [key('PrintScreen', { keyLabel: 'PrintScreen' }), 'Print Screen'],
    [key('Space', { keyLabel: 'Space', shift: true }), 'Shift + Space'],
    [mouse(0), 'Left mouse'],
    [mouse(1), 'Middle mouse'],
    [mouse(2, { alt: true }), 'Alt + Right mouse'],
    [mouse(3), 'Mouse 4 (Back)'],
    [mouse(4), 'Mouse 5 (Forward)'],
  ])('%j -> %s', (binding, expected) => {
    expect(bindingText(binding)).toBe(expected);
  });

  it.each([[' ', 'Space'], ['p', 'P'], ['F12', 'F12'], ['é', 'É'], ['x'.repeat(40), 'x'.repeat(32)]])(
    'records key %j as %j', (key, label) => { expect(keyLabel(key)).toBe(label); });
});

describe('formatCoordinate', () => {
  it.each([[120.5, '120.5'], [-310.75, '-310.8'], [0, '0.0'], [4.25, '4.3'], [undefined, '—'], [Number.NaN, '—']])(
    '%s -> %s', (value, expected) => { expect(formatCoordinate(value)).toBe(expected); });
});
