import { describe, expect, it } from 'vitest';
import { isCompleteCode, kFriendCodeDigits, kPartyCodeDigits, pastedCode, typedCode } from '../src/hosted_party/codes';

describe('pasting a code', () => {
  const wrongParty = { error: 'Enter exactly 6 digits, without a prefix.' };
  const wrongFriend = { error: 'Enter exactly 5 digits, without a prefix.' };
  it.each([
    ['a party code as it is', '123456', kPartyCodeDigits, { code: '123456' }],
    ['blanks and a line break around it', '  123456\n', kPartyCodeDigits, { code: '123456' }],
    ['a letter prefix', 'P-123456', kPartyCodeDigits, wrongParty],
    ['five digits into the party field', '12345', kPartyCodeDigits, wrongParty],
    ['seven digits', '1234567', kPartyCodeDigits, wrongParty],
    ['a blank inside', '123 456', kPartyCodeDigits, wrongParty],
    ['digits of another script', '１２３４５６', kPartyCodeDigits, wrongParty],
    ['nothing', '', kPartyCodeDigits, wrongParty],
    ['a friend code with a tab', '\t01234 ', kFriendCodeDigits, { code: '01234' }],
    ['a hash prefix on a friend code', '#01234', kFriendCodeDigits, wrongFriend],
    ['a party code into the friend field', '123456', kFriendCodeDigits, wrongFriend],
  ])('%s', (_name, text, digits, expected) => {
    expect(pastedCode(text, digits)).toEqual(expected);
  });
});

describe('typing a code', () => {
  it.each([
    ['keeps digits only', 'a1b2c3', kPartyCodeDigits, '123'],
    ['cuts at the code length', '12345678', kPartyCodeDigits, '123456'],
    ['drops blanks and signs', ' 1-2 3 4 5', kFriendCodeDigits, '12345'],
  ])('%s', (_name, text, digits, expected) => {
    expect(typedCode(text, digits)).toBe(expected);
  });

  it('enables the action at exactly the code length', () => {
    expect(['12345', '123456', '1234567', '12a456'].map((v) => isCompleteCode(v, kPartyCodeDigits)))
      .toEqual([false, true, false, false]);
  });
});
