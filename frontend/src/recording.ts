// What one input event means while a screenshot binding is being recorded:
// a binding, "cancel" (Escape), "windows" (a Windows-key binding, refused
// while listening goes on) or "ignore" (repeats, modifiers alone, keys
// without a code, buttons beyond the fifth).

import { keyLabel } from './format';
import type { Binding } from './types';

export type RecordedInput = Binding | 'cancel' | 'windows' | 'ignore';

type KeyInput = Pick<KeyboardEvent, 'key' | 'code' | 'repeat' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>;
type MouseInput = Pick<MouseEvent, 'button' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>;

const kModifierKeys = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS']);

function keyBinding(event: KeyInput): Binding {
  return {
    kind: 'keyboard', code: event.code, keyLabel: keyLabel(event.key), mouseButton: 0,
    ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey,
  };
}

export function recordKeyDown(event: KeyInput): RecordedInput {
  if (event.key === 'Escape') return 'cancel';
  if (event.metaKey || event.key === 'Meta' || event.key === 'OS') return 'windows';
  if (event.repeat || kModifierKeys.has(event.key) || !event.code) return 'ignore';
  return keyBinding(event);
}

// Print Screen often reaches the page only as a key release.
export function recordKeyUp(event: KeyInput): RecordedInput {
  if (event.code !== 'PrintScreen') return 'ignore';
  return event.metaKey ? 'windows' : keyBinding(event);
}

export function recordMouseUp(event: MouseInput): RecordedInput {
  if (event.button < 0 || event.button > 4) return 'ignore';
  if (event.metaKey) return 'windows';
  return { kind: 'mouse', code: '', mouseButton: event.button, ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey };
}
