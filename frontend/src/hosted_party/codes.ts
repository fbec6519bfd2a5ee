// Friend codes (five digits) and party codes (six digits) as the Squad screen's fields take them:
// typing keeps digits only, pasting takes the trimmed text only when it is exactly the code.

export const kFriendCodeDigits = 5;
export const kPartyCodeDigits = 6;

// What a code field holds after typing: its digits, cut to the code's length.
export function typedCode(text: string, digits: number): string {
  return text.replace(/\D/g, '').slice(0, digits);
}

// Whether a field holds the whole code, which enables its action.
export function isCompleteCode(value: string, digits: number): boolean {
  return value.length === digits && /^\d+$/.test(value);
}

// A pasted text is the code when, trimmed, it is exactly `digits` digits; anything else (a prefix,
// a short or long number, letters) is refused with the text the field shows.
export function pastedCode(text: string, digits: number): { code: string } | { error: string } {
  const trimmed = text.trim();
  if (isCompleteCode(trimmed, digits)) return { code: trimmed };
  return { error: `Enter exactly ${digits} digits, without a prefix.` };
}
