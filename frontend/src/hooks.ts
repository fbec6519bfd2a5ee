// Hooks shared by the pages: polling, one-action-at-a-time buttons, backend
// events and the shared status store.

import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, on } from './backend';
import type { StatusState, StatusStore } from './status';

export const StatusContext = createContext<StatusStore | null>(null);

export function useStatusStore(): StatusStore {
  const store = useContext(StatusContext);
  if (!store) throw new Error('StatusContext is not provided');
  return store;
}

export function useStatus(): StatusState {
  const store = useStatusStore();
  const [state, setState] = useState(store.get());
  useEffect(() => {
    setState(store.get());
    return store.subscribe(setState);
  }, [store]);
  return state;
}

// Runs `fn` now and every `ms` while mounted; failures go to the console only.
export function usePoll(fn: () => Promise<unknown> | void, ms: number, deps: unknown[] = []): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    let alive = true;
    const run = () => {
      if (!alive) return;
      Promise.resolve(latest.current()).catch((error) => console.debug('poll failed', error));
    };
    run();
    const timer = setInterval(run, ms);
    return () => { alive = false; clearInterval(timer); };
  }, deps);
}

export function useEvent(event: string, fn: (data: any) => void): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => on(event, (data) => latest.current(data)), [event]);
}

// One action at a time: `run` ignores calls while busy and records the
// failure text (or `fallback`).
export function useAction(fallback = 'This action could not be completed. Try again.') {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef<string | null>(null);
  const run = useCallback(async (name: string, action: () => Promise<unknown>): Promise<boolean> => {
    if (busyRef.current) return false;
    busyRef.current = name;
    setBusy(name);
    setError(null);
    try {
      await action();
      return true;
    } catch (e) {
      setError(errorText(e, fallback));
      return false;
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  }, [fallback]);
  return { busy, error, setError, run };
}
