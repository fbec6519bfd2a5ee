// The hosted party's service configuration (project URL and publishable key, build settings the
// backend reports) and its validation, plus the random display names used before a user picks one.

export interface HostedConfig {
  url: string; // the project's origin
  key: string; // the trimmed publishable key
}

const kPublishablePrefix = 'sb_publishable_';
const kSecretPrefix = 'sb_secret_';
const kExampleOrigin = 'https://abcdefghijklmnopqrst.supabase.co';

function decodeBase64Url(text: string): string {
  const padded = text.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(text.length / 4) * 4, '=');
  return atob(padded);
}

function isLegacyAnonToken(key: string): boolean {
  const parts = key.split('.');
  if (parts.length !== 3) return false;
  try {
    const payload = JSON.parse(decodeBase64Url(parts[1])) as { role?: unknown };
    return payload.role === 'anon';
  } catch {
    return false;
  }
}

// Answers the validated configuration or throws the text the screens show.
export function validateHostedConfig(url: string, key: string): HostedConfig {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new Error('Enter your Supabase project URL.');
  }
  const localHost = parsed.hostname === 'localhost' || parsed.hostname === '127.0.0.1';
  const schemeOk = parsed.protocol === 'https:' || (parsed.protocol === 'http:' && localHost);
  if (!schemeOk || parsed.username || parsed.password || parsed.search || parsed.hash || parsed.pathname !== '/'
      || /[?#]/.test(url)) {
    throw new Error(`Enter the project origin only, such as ${kExampleOrigin}.`);
  }
  const trimmed = (key ?? '').trim();
  if (trimmed.startsWith(kSecretPrefix)) throw new Error('Use the publishable key, not a secret or service-role key.');
  if (!trimmed.startsWith(kPublishablePrefix) && !isLegacyAnonToken(trimmed)) {
    throw new Error('Use a Supabase publishable key or the legacy anon key. Never use service_role.');
  }
  return { url: parsed.origin, key: trimmed };
}

export function isValidHostedConfig(url: string, key: string): boolean {
  try {
    validateHostedConfig(url, key);
    return true;
  } catch {
    return false;
  }
}

const kAdjectives = ['Swift', 'Silent', 'Cunning', 'Lucky', 'Brave', 'Clever', 'Bold', 'Quick', 'Fierce', 'Mighty',
  'Wild', 'Sharp', 'Sneaky', 'Rapid', 'Sturdy', 'Lucid'];
const kAnimals = ['Badger', 'Wolf', 'Fox', 'Hawk', 'Raven', 'Lynx', 'Otter', 'Bear', 'Viper', 'Falcon', 'Cobra',
  'Ferret', 'Stoat', 'Gecko', 'Mantis', 'Tiger'];

export function randomDisplayName(random: () => number = Math.random): string {
  const pick = <T,>(list: T[]) => list[Math.floor(random() * list.length)];
  return `${pick(kAdjectives)}${pick(kAnimals)}${10 + Math.floor(random() * 90)}`;
}

// Code points, not UTF-16 units: what "1 to 16 characters" means for a display name.
export function displayNameLength(name: string): number {
  return [...name].length;
}
