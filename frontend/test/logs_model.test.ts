import { describe, expect, it } from 'vitest';
import { appendLive, fromReload, kLogBuffer, matchesFilter } from '../src/logs_model';
import type { LogEntry } from '../src/types';

const entry = (message: string, timestamp = '2026-05-01T12:00:00Z', level = 'info'): LogEntry => ({ timestamp, level, message });
const messages = (list: LogEntry[]) => list.map((e) => e.message);

describe('log list', () => {
  it('does not duplicate a live entry whose reload answer already held it, in either order', () => {
    // Live entry first, then a reload that holds it (it arrived while the reload was on its way).
    const a = fromReload([entry('one'), entry('two')], [entry('two'), entry('three')]);
    expect(messages(a)).toEqual(['one', 'two', 'three']);
    // Reload answer first, the live entry of its last line afterwards.
    const b = appendLive(fromReload([entry('one'), entry('two')], []), entry('two'));
    expect(messages(b)).toEqual(['one', 'two']);
    // The next genuine line is still appended.
    expect(messages(appendLive(b, entry('four')))).toEqual(['one', 'two', 'four']);
  });

  it('keeps identical lines apart: each live entry claims one reloaded line', () => {
    let list = fromReload([entry('same'), entry('same')], []);
    list = appendLive(list, entry('same'));
    list = appendLive(list, entry('same'));
    expect(messages(list)).toEqual(['same', 'same']);
    list = appendLive(list, entry('same'));
    expect(messages(list)).toEqual(['same', 'same', 'same']);
    // Same text at another time or level is another line.
    expect(appendLive(list, entry('same', '2026-05-01T12:00:01Z'))).toHaveLength(4);
    expect(appendLive(list, entry('same', '2026-05-01T12:00:00Z', 'error'))).toHaveLength(4);
  });

  it('holds at most the buffer size, dropping the oldest', () => {
    let list = fromReload(Array.from({ length: kLogBuffer }, (_, i) => entry(`line ${i}`)), []);
    list = appendLive(list, entry('newest'));
    expect(list).toHaveLength(kLogBuffer);
    expect(list[0].message).toBe('line 1');
    expect(list[kLogBuffer - 1].message).toBe('newest');
  });

  it.each([
    ['all', '', true],
    ['info', '', true],
    ['warning', '', false],
    ['all', 'CONNECTED', true],
    ['info', 'nothing', false],
  ])('filters level %s and search %j', (level, search, shown) => {
    expect(matchesFilter(entry('WebSocket connected', undefined, 'INFO'), level, search)).toBe(shown);
  });
});
