// Toasts: stacked at the top right, the four newest shown, a shrinking bar for
// timed ones, a short sine-tone cue for every kind except errors, and action
// buttons that run one at a time.

import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from './backend';
import { CloseIcon } from './icons';

export type ToastType = 'friendRequest' | 'partyInvite' | 'success' | 'error' | 'info';

export interface ToastAction {
  label: string;
  icon?: ComponentChildren;
  variant?: 'primary' | 'secondary' | 'danger';
  // Returning false keeps the toast open.
  handler: () => Promise<boolean | void> | boolean | void;
}

export interface ToastInput {
  type: ToastType;
  title: string;
  message?: string;
  duration?: number;
  actions?: ToastAction[];
}

interface Toast extends ToastInput {
  id: number;
  duration: number;
}

export const kVisibleToasts = 4;

export function toastDuration(toast: ToastInput): number {
  if (typeof toast.duration === 'number') return toast.duration;
  return toast.actions && toast.actions.length > 0 ? 8000 : 5000;
}

interface Tone {
  frequency: number;
  at: number;
}
interface Cue {
  tones: Tone[];
  length: number;
  gain: number;
}

const kCues: Partial<Record<ToastType, Cue>> = {
  friendRequest: { tones: [{ frequency: 523.25, at: 0 }, { frequency: 659.25, at: 0.1 }], length: 0.3, gain: 0.3 },
  partyInvite: {
    tones: [{ frequency: 440, at: 0 }, { frequency: 554.37, at: 0.1 }, { frequency: 659.25, at: 0.2 }],
    length: 0.4, gain: 0.3,
  },
  success: { tones: [{ frequency: 880, at: 0 }], length: 0.15, gain: 0.2 },
  info: { tones: [{ frequency: 587.33, at: 0 }], length: 0.2, gain: 0.15 },
};

let audio: AudioContext | null = null;

function playCue(type: ToastType): void {
  const cue = kCues[type];
  if (!cue) return;
  try {
    audio ??= new AudioContext();
    const start = audio.currentTime;
    const oscillator = audio.createOscillator();
    const gain = audio.createGain();
    oscillator.type = 'sine';
    for (const tone of cue.tones) oscillator.frequency.setValueAtTime(tone.frequency, start + tone.at);
    gain.gain.setValueAtTime(cue.gain, start);
    gain.gain.exponentialRampToValueAtTime(0.01, start + cue.length);
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start(start);
    oscillator.stop(start + cue.length);
  } catch {
    // No audio output: the toast is enough.
  }
}

interface ToastApi {
  show(toast: ToastInput): number;
  dismiss(id: number): void;
}

const ToastContext = createContext<ToastApi>({ show: () => 0, dismiss: () => {} });

export function useToasts(): ToastApi {
  return useContext(ToastContext);
}

export function ToastProvider({ children }: { children: ComponentChildren }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const dismiss = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);
  const show = useCallback((input: ToastInput) => {
    const toast: Toast = { ...input, id: nextId.current++, duration: toastDuration(input) };
    setToasts((list) => [...list, toast]);
    if (toast.type !== 'error') playCue(toast.type);
    return toast.id;
  }, []);
  const api = useMemo(() => ({ show, dismiss }), [show, dismiss]);
  return (
    <ToastContext.Provider value={api}>
      {children}
      <div class="toasts" role="region" aria-label="Notifications">
        {toasts.slice(-kVisibleToasts).map((toast) => (
          <ToastCard key={toast.id} toast={toast} onClose={() => dismiss(toast.id)} />
        ))}
      </div>
    </ToastContext.Provider>
  );
}

function ToastCard({ toast, onClose }: { toast: Toast; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (toast.duration <= 0) return;
    const timer = setTimeout(onClose, toast.duration);
    return () => clearTimeout(timer);
  }, [toast.id]);
  const runAction = async (action: ToastAction) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const keep = (await action.handler()) === false;
      setBusy(false);
      if (!keep) onClose();
    } catch (e) {
      setBusy(false);
      setError(errorText(e, 'This action could not be completed. Try again.'));
    }
  };
  return (
    <div class={`toast toast-${toast.type}`} role={toast.type === 'error' ? 'alert' : 'status'}>
      <div class="toast-head">
        <strong>{toast.title}</strong>
        <button class="icon-button" type="button" aria-label="Dismiss notification" onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      {toast.message && <p>{toast.message}</p>}
      {error && <p class="inline-error">{error}</p>}
      {toast.actions && toast.actions.length > 0 && (
        <div class="toast-actions">
          {toast.actions.map((action) => (
            <button type="button" class={`button button-${action.variant ?? 'secondary'} button-small`} disabled={busy}
              onClick={() => runAction(action)}>
              {action.icon}{action.label}
            </button>
          ))}
        </div>
      )}
      {toast.duration > 0 && <div class="toast-bar" style={{ animationDuration: `${toast.duration}ms` }} />}
    </div>
  );
}
