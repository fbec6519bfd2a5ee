// The Logs page's list: a reload replaces it with the backend's copy, live
// entries are appended as they arrive, and nothing is shown twice.
//
// A live entry may arrive before or after the reload answer that already
// holds it. Entries from a reload are "unclaimed"; a live entry claims the
// oldest unclaimed identical entry near the end of the list instead of being
// appended. Live entries that arrived while a reload was on its way are
// replayed over its answer the same way.

import type { LogEntry } from './types';

export interface ListedEntry extends LogEntry {
  key: number;
  claimed: boolean;
}

export const kLogBuffer = 500;
const kClaimWindow = 100;

let nextKey = 1;

function same(a: LogEntry, b: LogEntry): boolean {
  return a.timestamp === b.timestamp && a.level === b.level && a.message === b.message;
}

export function appendLive(list: ListedEntry[], entry: LogEntry): ListedEntry[] {
  for (let i = Math.max(0, list.length - kClaimWindow); i < list.length; i++) {
    if (!list[i].claimed && same(list[i], entry)) {
      const next = list.slice();
      next[i] = { ...list[i], claimed: true };
      return next;
    }
  }
  const next = [...list, { ...entry, key: nextKey++, claimed: true }];
  return next.length > kLogBuffer ? next.slice(next.length - kLogBuffer) : next;
}

export function fromReload(entries: LogEntry[], liveSinceRequest: LogEntry[]): ListedEntry[] {
  let list: ListedEntry[] = entries.map((e) => ({
    timestamp: e.timestamp, level: e.level, message: e.message, key: nextKey++, claimed: false,
  }));
  for (const entry of liveSinceRequest) list = appendLive(list, entry);
  return list;
}

export function matchesFilter(entry: LogEntry, level: string, search: string): boolean {
  if (level !== 'all' && entry.level.toLowerCase() !== level) return false;
  return !search || entry.message.toLowerCase().includes(search.toLowerCase());
}
