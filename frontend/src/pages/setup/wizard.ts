// The wizard's live state and its actions: the configuration being edited,
// the saved progress, the facts of this session (folder checks, map opened,
// status, fresh position, token validated, squad), and one action at a time
// with its error or notice. Every move saves the whole configuration first.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from '../../backend';
import { useEvent } from '../../hooks';
import type { Config, SetupDirectoryInfo, SetupProgress, StatusRecord } from '../../types';
import {
  baselineOf, finishSetup, isFreshPosition, neighbourStep, progressConfig, resume,
} from './model';
import type { LiveBaseline, SessionFacts, StepId } from './model';
import type { SquadService, SquadStatus } from './squad';

export type FolderKind = 'screenshots' | 'logs';

export interface WizardState {
  config: Config;
  progress: SetupProgress;
  startOnLaunch: boolean;
  startNow: boolean;
  checks: Record<FolderKind, SetupDirectoryInfo | null>;
  mapOpened: boolean;
  status: StatusRecord | null;
  baseline: LiveBaseline | null;
  freshSeen: boolean;
  offline: boolean;
  tokenValidated: boolean;
  squad: SquadStatus | null;
  busy: string | null;
  error: string | null;
  notice: string | null;
}

export interface Move {
  progress?: Partial<SetupProgress>;
  config?: (config: Config) => Config;
}

const kStatusPollMs = 1500;
const kPolledSteps: readonly string[] = ['connect', 'live', 'squad', 'complete'];
const kSquadPolledSteps: readonly string[] = ['squad', 'complete'];

export const kFallbackError = 'This action could not be completed. Try again.';

export const folderKey = (kind: FolderKind) => (kind === 'screenshots' ? 'screenshotDir' : 'logsDir');

export function useWizard(squadService: SquadService) {
  const [state, setStateRaw] = useState<WizardState | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loadAttempt, setLoadAttempt] = useState(0);
  const ref = useRef<WizardState | null>(null);
  const busyRef = useRef<string | null>(null);

  const patch = useCallback((change: Partial<WizardState> | ((s: WizardState) => Partial<WizardState>)) => {
    const current = ref.current;
    if (!current) return;
    const next = { ...current, ...(typeof change === 'function' ? change(current) : change) };
    ref.current = next;
    setStateRaw(next);
  }, []);
  const now = (): WizardState => ref.current!;

  // Loading: the configuration, where it resumes, and one check of each folder already set.
  useEffect(() => {
    let alive = true;
    setLoadError(null);
    (async () => {
      const config = await api.getConfig();
      const loaded = resume(config);
      const checks: WizardState['checks'] = { screenshots: null, logs: null };
      for (const kind of ['screenshots', 'logs'] as const) {
        const path = String(config[folderKey(kind)] ?? '');
        if (path.trim()) checks[kind] = await api.inspectSetupDirectory(path, kind);
      }
      if (!alive) return;
      const initial: WizardState = {
        config, progress: loaded.progress, startOnLaunch: loaded.startOnLaunch, startNow: loaded.startNow, checks,
        mapOpened: false, status: null, baseline: null, freshSeen: false, offline: false, tokenValidated: false,
        squad: null, busy: null, error: null, notice: null,
      };
      ref.current = initial;
      setStateRaw(initial);
    })().catch((error) => { if (alive) setLoadError(errorText(error, 'GetConfig failed')); });
    return () => { alive = false; };
  }, [loadAttempt]);

  const refreshSquad = useCallback(async () => {
    const squad = await squadService.status();
    patch({ squad });
    return squad;
  }, [squadService, patch]);

  // Status on the steps that watch it; the live step takes its baseline at its first poll.
  const refreshStatus = useCallback(async () => {
    const status = await api.getStatus();
    patch((s) => {
      const baseline = s.progress.step === 'live' && !s.baseline ? baselineOf(status, Date.now()) : s.baseline;
      return { status, baseline, freshSeen: s.freshSeen || isFreshPosition(status, baseline) };
    });
    return status;
  }, [patch]);

  const step = state?.progress.step;
  useEffect(() => {
    if (!step || !kPolledSteps.includes(step)) return;
    let alive = true;
    const poll = () => {
      if (!alive) return;
      refreshStatus().catch((error) => console.debug('status poll failed', error));
      if (kSquadPolledSteps.includes(step)) refreshSquad().catch((error) => console.debug('squad poll failed', error));
    };
    poll();
    const timer = setInterval(poll, kStatusPollMs);
    return () => { alive = false; clearInterval(timer); };
  }, [step, refreshStatus, refreshSquad]);

  // The friend code on the welcome screen, and again once the device has registered.
  useEffect(() => {
    if (!state) return;
    refreshSquad().catch((error) => console.debug('squad status failed', error));
    return squadService.onRegistered(() => { refreshSquad().catch((error) => console.debug('squad status failed', error)); });
  }, [state === null, squadService, refreshSquad]);

  useEvent('config:remoteIdUpdated', (id) => {
    if (typeof id === 'string' && id) patch((s) => ({ config: { ...s.config, remoteId: id } }));
  });

  // One action at a time; its failure becomes the step's alert and nothing advances.
  const run = useCallback(async (name: string, action: () => Promise<unknown>): Promise<boolean> => {
    if (busyRef.current || !ref.current) return false;
    busyRef.current = name;
    patch({ busy: name, error: null, notice: null });
    try {
      await action();
      return true;
    } catch (error) {
      patch({ error: errorText(error, kFallbackError) });
      return false;
    } finally {
      busyRef.current = null;
      patch({ busy: null });
    }
  }, [patch]);

  const saveProgress = useCallback(async (progress = now().progress, config = now().config) => {
    const s = now();
    await api.saveConfig(progressConfig(config, progress, s.startOnLaunch, s.startNow));
  }, []);

  // Saves the move's progress and configuration, then shows the step.
  const go = useCallback(async (to: StepId, move: Move = {}) => {
    const s = now();
    const progress = { ...s.progress, ...move.progress, step: to };
    const config = move.config ? move.config(s.config) : s.config;
    await saveProgress(progress, config);
    patch({ progress, config, error: null, notice: null });
  }, [saveProgress, patch]);

  const next = useCallback((move: Move = {}) => {
    const s = now();
    return go(neighbourStep({ ...s.progress, ...move.progress }, s.progress.step, 1), move);
  }, [go]);

  const back = useCallback(() => run('back', () => go(neighbourStep(now().progress, now().progress.step, -1))), [run, go]);

  // Inspects a folder; the field takes the cleaned path; an invalid result is the step's error.
  const checkFolder = useCallback(async (kind: FolderKind, path: string) => {
    const info = await api.inspectSetupDirectory(path, kind);
    patch((s) => ({
      checks: { ...s.checks, [kind]: info },
      config: { ...s.config, [folderKey(kind)]: info.path },
      ...(kind === 'screenshots' && info.path !== s.config.screenshotDir ? { freshSeen: false, baseline: null } : {}),
    }));
    if (!info.valid) throw new Error(info.message);
    return info;
  }, [patch]);

  const editFolder = useCallback((kind: FolderKind, path: string) => {
    patch((s) => ({
      checks: { ...s.checks, [kind]: null },
      config: { ...s.config, [folderKey(kind)]: path },
      ...(kind === 'screenshots' ? { freshSeen: false, baseline: null } : {}),
    }));
  }, [patch]);

  const facts = (s: WizardState): SessionFacts => ({
    screenshotsValid: s.checks.screenshots?.valid === true,
    logsValid: s.checks.logs?.valid === true,
    connected: s.status?.connected === true && !s.offline,
    freshPositionSeen: s.freshSeen,
    squadConnected: s.squad?.connected === true,
    tokenValidated: s.tokenValidated,
    offline: s.offline,
  });

  const finish = useCallback(() => run('finish', async () => {
    const s = now();
    await finishSetup({
      inspect: api.inspectSetupDirectory, saveConfig: api.saveConfig, isRunning: api.isRunning,
      stopIntegration: api.stopIntegration, startIntegration: api.startIntegration,
    }, s, (kind, info) => patch((c) => ({ checks: { ...c.checks, [kind]: info } })));
    location.assign('/');
  }), [run, patch]);

  return {
    state, loadError, retryLoad: () => setLoadAttempt((n) => n + 1),
    patch, run, go, next, back, saveProgress, checkFolder, editFolder, refreshStatus, refreshSquad, finish,
    facts, now,
  };
}

export type Wizard = ReturnType<typeof useWizard>;
