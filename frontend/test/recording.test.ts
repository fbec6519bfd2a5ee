import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bindingText } from '../src/format';
import { recordKeyDown, recordKeyUp, recordMouseUp, swallowFollowUp } from '../src/recording';
import type { Binding } from '../src/types';

const key = (key: string, code: string, extra: Record<string, boolean> = {}) =>
  ({ key, code, repeat: false, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...extra });
const button = (number: number, extra: Record<string, boolean> = {}) =>
  ({ button: number, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...extra });

const shown = (result: ReturnType<typeof recordKeyDown>) => (typeof result === 'string' ? result : bindingText(result));

describe('recording a binding', () => {
  it.each([
    ['Ctrl held with F12', key('F12', 'F12', { ctrlKey: true }), 'Ctrl + F12'],
    ['Ctrl alone', key('Control', 'ControlLeft', { ctrlKey: true }), 'ignore'],
    ['Shift alone', key('Shift', 'ShiftLeft', { shiftKey: true }), 'ignore'],
    ['a letter with Alt and Shift', key('P', 'KeyP', { altKey: true, shiftKey: true }), 'Alt + Shift + P'],
    ['the space bar', key(' ', 'Space'), 'Space'],
    ['a digit', key('5', 'Digit5'), '5'],
    ['an auto-repeat', key('F12', 'F12', { repeat: true }), 'ignore'],
    ['a key without a code', key('Unidentified', ''), 'ignore'],
    ['Escape', key('Escape', 'Escape'), 'cancel'],
    ['the Windows key alone', key('Meta', 'MetaLeft', { metaKey: true }), 'windows'],
    ['a key with the Windows modifier', key('s', 'KeyS', { metaKey: true }), 'windows'],
  ])('key press: %s', (_, event, expected) => {
    expect(shown(recordKeyDown(event))).toBe(expected);
  });

  it('takes Print Screen from its release, and only Print Screen', () => {
    expect(shown(recordKeyUp(key('PrintScreen', 'PrintScreen')))).toBe('Print Screen');
    expect(recordKeyUp(key('PrintScreen', 'PrintScreen'))).toMatchObject({ kind: 'keyboard', code: 'PrintScreen' });
    expect(recordKeyUp(key('F12', 'F12'))).toBe('ignore');
  });

  it.each([
    [button(0), 'Left mouse'],
    [button(3, { ctrlKey: true }), 'Ctrl + Mouse 4 (Back)'],
    [button(4), 'Mouse 5 (Forward)'],
    [button(5), 'ignore'],
    [button(1, { metaKey: true }), 'windows'],
  ])('mouse release %j', (event, expected) => {
    expect(shown(recordMouseUp(event))).toBe(expected);
  });

  it('stores a mouse binding without a code', () => {
    expect(recordMouseUp(button(2, { shiftKey: true })))
      .toEqual({ kind: 'mouse', code: '', mouseButton: 2, ctrl: false, alt: false, shift: true });
  });
});

describe('what a recorded press sets off', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  const mouse = (n: number): Binding => ({ kind: 'mouse', code: '', mouseButton: n, ctrl: false, alt: false, shift: false });
  const keyboard = (code: string): Binding => ({ kind: 'keyboard', code, keyLabel: code, mouseButton: 0, ctrl: false, alt: false, shift: false });
  const event = (type: string, fields: Record<string, unknown>) =>
    Object.assign(new Event(type, { cancelable: true }), fields);

  // A page behind the capture listener (added first, as a window's capture
  // listener runs before the page's own): what reaches the page.
  function page(binding: Binding) {
    const target = new EventTarget();
    swallowFollowUp(target, binding);
    const reached: string[] = [];
    for (const type of ['click', 'auxclick', 'contextmenu', 'keyup', 'mousedown', 'keydown']) {
      target.addEventListener(type, () => reached.push(type));
    }
    const send = (type: string, fields: Record<string, unknown>) => {
      const e = event(type, fields);
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    return { reached, send };
  }

  it.each([
    ['left button', mouse(0), 'click', { button: 0 }],
    ['middle button', mouse(1), 'auxclick', { button: 1 }],
    ['right button', mouse(2), 'contextmenu', { button: 2 }],
    ['Mouse 4', mouse(3), 'auxclick', { button: 3 }],
    ['Space', keyboard('Space'), 'keyup', { code: 'Space' }],
  ])('the %s: its follow-up is swallowed', (_, binding, type, fields) => {
    const { reached, send } = page(binding);
    expect(send(type, fields)).toBe(true);
    expect(reached).toEqual([]);
  });

  it('lets other buttons and keys through, and ends at the next press or after its time', () => {
    const { reached, send } = page(mouse(0));
    send('auxclick', { button: 1 });
    send('keyup', { code: 'Space' });
    expect(reached).toEqual(['auxclick', 'keyup']);
    send('mousedown', { button: 0 });
    send('click', { button: 0 });
    expect(reached).toEqual(['auxclick', 'keyup', 'mousedown', 'click']);

    const second = page(keyboard('F12'));
    vi.advanceTimersByTime(1000);
    expect(second.send('keyup', { code: 'F12' })).toBe(false);
    expect(second.reached).toEqual(['keyup']);
  });
});
