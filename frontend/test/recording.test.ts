import { describe, expect, it } from 'vitest';
import { bindingText } from '../src/format';
import { recordKeyDown, recordKeyUp, recordMouseUp } from '../src/recording';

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
