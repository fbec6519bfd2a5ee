// What one input event means while a screenshot binding is being recorded:
// a binding, "cancel" (Escape), "windows" (a Windows-key binding, refused
// while listening goes on) or "ignore" (repeats, modifiers alone, keys
// without a code, buttons beyond the fifth). `swallowFollowUp` keeps what the
// recorded press still sets off from reaching the page.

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

// The events a just-recorded press still sets off: a mouse button's click,
// auxiliary click or context menu, and a key's release (Space presses the
// focused button on release). These would act on whatever is under the pointer
// or focused, so they are swallowed until the next press begins or `ms` pass.
// Answers the function that stops swallowing.
export function swallowFollowUp(target: EventTarget, binding: Binding, ms = 1000): () => void {
  const mouse = binding.kind === 'mouse';
  const followUps = mouse ? ['click', 'auxclick', 'contextmenu', 'dblclick'] : ['keyup'];
  const nextPress = mouse ? 'mousedown' : 'keydown';
  const swallow = (event: Event) => {
    const input = event as Partial<MouseEvent & KeyboardEvent>;
    if (mouse ? input.button !== binding.mouseButton : input.code !== binding.code) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const capture = { capture: true };
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    followUps.forEach((type) => target.removeEventListener(type, swallow, capture));
    target.removeEventListener(nextPress, stop, capture);
  };
  followUps.forEach((type) => target.addEventListener(type, swallow, capture));
  target.addEventListener(nextPress, stop, capture);
  timer = setTimeout(stop, ms);
  return stop;
}
