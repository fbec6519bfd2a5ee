// "/logs": the application log, live, with level filter, search, export and clear.

import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../backend';
import { PageHeading } from '../components';
import { localTime } from '../format';
import { useEvent, usePoll } from '../hooks';
import { DownloadIcon, SearchIcon, TrashIcon } from '../icons';
import { appendLive, fromReload, matchesFilter } from '../logs_model';
import type { ListedEntry } from '../logs_model';
import type { LogEntry, LogStats } from '../types';

const kRowHeight = 60;
const kOverscan = 6;
const kLevels = ['all', 'info', 'warning', 'error', 'debug'];

function levelClass(level: string): string {
  const l = level.toLowerCase();
  return ['error', 'warning', 'info', 'debug'].includes(l) ? `level-${l}` : 'level-other';
}

// The height of an element as laid out now and after every resize.
function useHeight(element: { current: HTMLElement | null }, initial: number): number {
  const [height, setHeight] = useState(initial);
  useLayoutEffect(() => {
    const target = element.current;
    if (!target) return;
    const measure = () => setHeight(target.clientHeight);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(target);
    return () => observer.disconnect();
  }, []);
  return height;
}

// What identifies the end of the list; it changes when an entry is added,
// even once the buffer is full and the length stays the same.
function endOf(entries: ListedEntry[]): string {
  const last = entries[entries.length - 1];
  return last ? `${entries.length}|${last.timestamp}|${last.level}|${last.message}` : '';
}

export function LogsPage() {
  const [entries, setEntries] = useState<ListedEntry[]>([]);
  const [stats, setStats] = useState<LogStats | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [level, setLevel] = useState('all');
  const [search, setSearch] = useState('');
  const [autoScroll, setAutoScroll] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const live = useRef<LogEntry[] | null>(null);

  useEvent('log:added', (entry: LogEntry) => {
    if (!entry || typeof entry.message !== 'string') return;
    live.current?.push(entry);
    setEntries((list) => appendLive(list, entry));
  });

  const reload = async () => {
    const since: LogEntry[] = [];
    live.current = since;
    const [logs, counts] = await Promise.all([api.getLogs(), api.getLogStats()]);
    if (live.current === since) live.current = null;
    setEntries(fromReload(logs ?? [], since));
    setStats(counts);
    setLoaded(true);
  };
  usePoll(reload, 2000);

  const shown = useMemo(() => entries.filter((e) => matchesFilter(e, level, search)), [entries, level, search]);

  const exportLogs = () => {
    api.exportLogs().then((path) => alert(`Logs exported to: ${path}`), () => alert('Failed to export logs'));
  };
  const clearLogs = () => {
    if (!confirm('Are you sure you want to clear all logs?')) return;
    setError(null);
    api.clearLogs().then(() => setEntries([]), (e) => setError(errorText(e, 'Failed to clear logs')));
  };

  return (
    <section class="page logs-page">
      <PageHeading kicker="SKELDA / DIAGNOSTICS" title="Logs" lead="Application activity and connection events.">
        <button type="button" class="button button-secondary" onClick={exportLogs}><DownloadIcon />Export</button>
        <button type="button" class="button button-danger" onClick={clearLogs}><TrashIcon />Clear</button>
      </PageHeading>
      {error && <div class="page-error" role="alert">{error}</div>}
      <div class="stats" data-testid="log-stats">
        <span class="badge">{`Total: ${stats?.total ?? 0}`}</span>
        <span class="badge badge-info">{`Info: ${stats?.info ?? 0}`}</span>
        <span class="badge badge-warning">{`Warning: ${stats?.warning ?? 0}`}</span>
        <span class="badge badge-error">{`Error: ${stats?.error ?? 0}`}</span>
        <span class="badge badge-accent">{`Debug: ${stats?.debug ?? 0}`}</span>
      </div>
      <div class="log-toolbar">
        <div class="filters" role="group" aria-label="Level">
          {kLevels.map((l) => (
            <button type="button" class={level === l ? 'filter active' : 'filter'} aria-pressed={level === l}
              onClick={() => setLevel(l)}>{l === 'all' ? 'All' : l[0].toUpperCase() + l.slice(1)}</button>
          ))}
        </div>
        <div class="search">
          <SearchIcon />
          <input class="input" type="search" placeholder="Search logs..." aria-label="Search logs" value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
        </div>
        <label class="check">
          <input type="checkbox" checked={autoScroll} onChange={(e) => setAutoScroll((e.target as HTMLInputElement).checked)} />
          <span>Auto-scroll</span>
        </label>
      </div>
      <LogList entries={shown} loaded={loaded} autoScroll={autoScroll} searching={search !== ''} />
      <div class="log-footer">
        <span data-testid="log-count">{`Showing ${shown.length} of ${entries.length} logs`}</span>
        <span>Buffer: Last 500 entries</span>
      </div>
    </section>
  );
}

// Renders only the rows in view (plus a few), so 500 entries scroll smoothly.
// The list takes the height the window leaves it between the toolbar and the
// footer; with Auto-scroll on it opens at the last entry and follows new ones.
function LogList({ entries, loaded, autoScroll, searching }:
  { entries: ListedEntry[]; loaded: boolean; autoScroll: boolean; searching: boolean }) {
  const area = useRef<HTMLDivElement>(null);
  const height = useHeight(area, Math.max(180, window.innerHeight - 300));
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const shownEnd = useRef('');
  const shownHeight = useRef(height);
  const end = endOf(entries);

  useLayoutEffect(() => {
    if (!box.current) {
      // A list shown again starts from its top, or from its end with Auto-scroll.
      shownEnd.current = '';
      if (scrollTop !== 0) setScrollTop(0);
      return;
    }
    // A new last entry, or a window resized under the list, while it follows the end.
    const moved = end !== shownEnd.current || height !== shownHeight.current;
    shownEnd.current = end;
    shownHeight.current = height;
    if (autoScroll && moved) {
      box.current.scrollTop = box.current.scrollHeight;
      setScrollTop(box.current.scrollTop);
    }
  }, [end, autoScroll, height]);

  let body;
  if (!loaded) {
    body = <div class="card glass log-empty">Loading logs...</div>;
  } else if (entries.length === 0) {
    body = (
      <div class="card glass log-empty">
        <div>
          <p>No logs to display</p>
          {searching && <p class="muted">Try a different search query</p>}
        </div>
      </div>
    );
  }
  const first = Math.max(0, Math.floor(scrollTop / kRowHeight) - kOverscan);
  const last = Math.min(entries.length, Math.ceil((scrollTop + height) / kRowHeight) + kOverscan);
  return (
    <div ref={area} class="log-area">
      {body ?? (
        <div ref={box} class="card glass log-list" data-testid="log-list"
          onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)} tabIndex={0} aria-label="Log entries">
          <div role="list" style={{ height: `${entries.length * kRowHeight}px`, position: 'relative' }}>
            {entries.slice(first, last).map((entry, i) => (
              <div key={entry.key} class="log-row" role="listitem" style={{ top: `${(first + i) * kRowHeight}px` }}>
                <span class="log-time">{localTime(entry.timestamp)}</span>
                <span class={`log-level ${levelClass(entry.level)}`}>{entry.level.toUpperCase()}</span>
                <span class="log-message" title={entry.message}>{entry.message}</span>
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
