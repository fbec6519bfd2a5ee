// The setup wizard's rules, apart from its screens: which steps exist for the
// user's choices, where a saved walkthrough resumes, what is saved on every
// move and at the finish, when a screenshot counts as fresh, and what the
// review shows. Pure functions, so the rules are tested without a page.

import type { Config, SetupDirectoryInfo, SetupProgress, StatusRecord } from '../../types';

export type StepId =
  | 'welcome' | 'basics' | 'key' | 'screenshots' | 'logs' | 'map' | 'connect' | 'live' | 'window'
  | 'squad-choice' | 'squad' | 'quest-choice' | 'tracker-site' | 'tracker-token' | 'preferences' | 'complete';

export interface StepInfo {
  id: StepId;
  title: string;
  group: string;
  optional: boolean;
  present?: (progress: SetupProgress) => boolean;
}

const squadChosen = (p: SetupProgress) => p.squadChoice === 'yes';
const questChosen = (p: SetupProgress) => p.questChoice === 'yes';

export const kSteps: readonly StepInfo[] = [
  { id: 'welcome', title: 'Welcome', group: 'Start', optional: false },
  { id: 'basics', title: 'Before you begin', group: 'Basics', optional: false },
  { id: 'key', title: 'Find your screenshot key', group: 'Basics', optional: false },
  { id: 'screenshots', title: 'Find your screenshot folder', group: 'Folders', optional: false },
  { id: 'logs', title: 'Find your game logs', group: 'Folders', optional: true },
  { id: 'map', title: 'Open your map', group: 'Map', optional: false },
  { id: 'connect', title: 'Connect position tracking', group: 'Map', optional: false },
  { id: 'live', title: 'Test an in-game screenshot', group: 'Map', optional: true },
  { id: 'window', title: 'Arrange your map window', group: 'Map', optional: true },
  { id: 'squad-choice', title: 'Would you like squad sharing?', group: 'Optional', optional: false },
  { id: 'squad', title: 'Connect your squad', group: 'Optional', optional: true, present: squadChosen },
  { id: 'quest-choice', title: 'Would you like quest tracking?', group: 'Optional', optional: false },
  { id: 'tracker-site', title: 'Create a tracker token', group: 'Optional', optional: true, present: questChosen },
  { id: 'tracker-token', title: 'Connect your quest tracker', group: 'Optional', optional: true, present: questChosen },
  { id: 'preferences', title: 'Choose how Skelda starts', group: 'Finish', optional: false },
  { id: 'complete', title: 'Review your setup', group: 'Finish', optional: false },
];

export function defaultProgress(): SetupProgress {
  return {
    step: 'welcome', screenshotKey: 'PrintScreen', logsSkipped: false, liveTestDeferred: false,
    squadChoice: '', questChoice: '', autoStart: true, startNow: true,
  };
}

// The steps shown for the progress's choices, in order.
export function stepsFor(progress: SetupProgress): StepInfo[] {
  return kSteps.filter((step) => !step.present || step.present(progress));
}

export function stepInfo(id: string): StepInfo {
  return kSteps.find((step) => step.id === id) ?? kSteps[0];
}

// "Folders", or "Folders · Optional" for an optional step outside the optional group.
export function groupLabel(step: StepInfo): string {
  return step.optional && step.group !== 'Optional' ? `${step.group} · Optional` : step.group;
}

// Where the step stands in the list: the welcome step is index 0.
export function stepPosition(progress: SetupProgress): { index: number; last: number } {
  const steps = stepsFor(progress);
  return { index: Math.max(0, steps.findIndex((s) => s.id === progress.step)), last: steps.length - 1 };
}

// The step after (or before) `from` in the list for `progress`'s choices; the
// same step at either end.
export function neighbourStep(progress: SetupProgress, from: string, direction: 1 | -1): StepId {
  const steps = stepsFor(progress);
  const at = steps.findIndex((s) => s.id === from);
  if (at < 0) return 'welcome';
  return steps[Math.min(steps.length - 1, Math.max(0, at + direction))].id;
}

export interface LoadedWizard {
  progress: SetupProgress;
  startOnLaunch: boolean;
  startNow: boolean;
}

// The saved walkthrough as the wizard resumes it: defaults overlaid with the
// saved progress, a step that the saved choices do not offer back at
// "welcome", and the two final checkboxes' starting values.
export function resume(config: Config): LoadedWizard {
  const saved = config.setupProgress && typeof config.setupProgress === 'object' ? config.setupProgress : null;
  const progress: SetupProgress = { ...defaultProgress(), ...(saved ?? {}) };
  if (!stepsFor(progress).some((s) => s.id === progress.step)) progress.step = 'welcome';
  const startOnLaunch = saved ? progress.autoStart : config.setupComplete ? config.autoConnect === true : true;
  return { progress, startOnLaunch, startNow: saved ? progress.startNow : true };
}

// What every move saves: the whole edited configuration, not yet complete and
// not starting by itself, with the progress and the two checkboxes.
export function progressConfig(config: Config, progress: SetupProgress, startOnLaunch: boolean, startNow: boolean): Config {
  return {
    ...config,
    autoConnect: false,
    setupComplete: false,
    setupProgress: { ...progress, autoStart: startOnLaunch, startNow },
  };
}

// The configuration saved by "Finish setup": quest tracking only when chosen
// and validated in this session, the start-on-launch choice, complete, and no
// progress left behind.
export function finalConfig(config: Config, progress: SetupProgress, startOnLaunch: boolean, tokenValidated: boolean): Config {
  const result: Config = {
    ...config,
    enableQuestTracking: progress.questChoice === 'yes' && tokenValidated,
    autoConnect: startOnLaunch,
    setupComplete: true,
  };
  delete result.setupProgress;
  return result;
}

// The backend calls that "Finish setup" makes.
export interface FinishBackend {
  inspect(path: string, kind: 'screenshots' | 'logs'): Promise<SetupDirectoryInfo>;
  saveConfig(config: Config): Promise<unknown>;
  isRunning(): Promise<boolean>;
  stopIntegration(): Promise<unknown>;
  startIntegration(): Promise<unknown>;
}

export interface FinishInput {
  config: Config;
  progress: SetupProgress;
  startOnLaunch: boolean;
  startNow: boolean;
  tokenValidated: boolean;
}

// "Finish setup": both folders checked again (a failure is the step's error
// and nothing is saved), the final record saved first as unfinished progress,
// tracking stopped and started again only when the start-now box is on, and
// the record saved as complete. `onCheck` sees each folder check.
export async function finishSetup(backend: FinishBackend, input: FinishInput,
  onCheck: (kind: 'screenshots' | 'logs', info: SetupDirectoryInfo) => void = () => {}): Promise<Config> {
  const { config, progress } = input;
  const shots = await backend.inspect(config.screenshotDir, 'screenshots');
  onCheck('screenshots', shots);
  if (!shots.valid) throw new Error('The screenshot folder is no longer available. Go back and select it again.');
  if (config.logsDir.trim() && !progress.logsSkipped) {
    const logs = await backend.inspect(config.logsDir, 'logs');
    onCheck('logs', logs);
    if (!logs.valid) throw new Error('The logs folder is no longer available. Go back and choose it again, or skip automatic map detection.');
  }
  const final = finalConfig(config, progress, input.startOnLaunch, input.tokenValidated);
  await backend.saveConfig(progressConfig(final, progress, input.startOnLaunch, input.startNow));
  if (await backend.isRunning()) await backend.stopIntegration();
  if (input.startNow) await backend.startIntegration();
  await backend.saveConfig(final);
  return final;
}

export interface LiveBaseline {
  processedCount: number;
  at: number;  // milliseconds since the epoch
}

export function baselineOf(status: StatusRecord | null, now: number): LiveBaseline {
  return { processedCount: status?.screenshot?.processedCount ?? 0, at: now };
}

// A position counts as fresh when one exists, more screenshots were processed
// than at the baseline, and its time (or the status's last update) is not
// before the baseline. Times are compared to the whole second, as the backend
// writes them.
export function isFreshPosition(status: StatusRecord | null, baseline: LiveBaseline | null): boolean {
  if (!status || !baseline || !status.lastPosition) return false;
  if ((status.screenshot?.processedCount ?? 0) <= baseline.processedCount) return false;
  const stamp = status.lastPosition.timestamp || status.lastUpdate || '';
  const at = Date.parse(stamp);
  if (Number.isNaN(at)) return false;
  return at >= Math.floor(baseline.at / 1000) * 1000;
}

// Facts of this session that the review reads; a reload forgets them.
export interface SessionFacts {
  screenshotsValid: boolean;
  logsValid: boolean;
  connected: boolean;
  freshPositionSeen: boolean;
  squadConnected: boolean;
  tokenValidated: boolean;
  offline: boolean;
}

export function reviewRows(progress: SetupProgress, facts: SessionFacts, startOnLaunch: boolean): [string, string][] {
  const access = (valid: boolean) => (valid ? 'Accessible' : 'Needs recheck');
  return [
    ['Screenshot folder', access(facts.screenshotsValid)],
    ['Game logs', progress.logsSkipped ? 'Skipped · select maps manually' : access(facts.logsValid)],
    ['Map connection', facts.connected ? 'Connected' : 'Not connected · verify later'],
    ['In-raid screenshot', facts.freshPositionSeen && !progress.liveTestDeferred ? 'Verified this session' : 'Pending your next raid'],
    ['Squad sharing', progress.squadChoice === 'no' ? 'Off' : facts.squadConnected ? 'Connected' : 'Not connected · set up later'],
    ['Quest tracking', progress.questChoice === 'yes' && facts.tokenValidated ? 'Token validated' : 'Off / setup deferred'],
    ['Start on launch', startOnLaunch ? 'On' : 'Off'],
  ];
}

export const kMapNotVerifiedNote = 'Your folders can be configured now, but the map marker has not been fully verified yet. Open the map and take an in-raid screenshot when you are ready.';
export const kQuestNotValidatedNote = 'A saved token is not treated as validated after a restart. Go back to Connect your quest tracker to validate it, or finish with quest tracking off.';

export function reviewNotes(progress: SetupProgress, facts: SessionFacts): string[] {
  const notes: string[] = [];
  const verified = facts.freshPositionSeen && !progress.liveTestDeferred;
  if (facts.offline || !facts.connected || !verified) notes.push(kMapNotVerifiedNote);
  if (progress.questChoice === 'yes' && !facts.tokenValidated) notes.push(kQuestNotValidatedNote);
  return notes;
}

// The web map's Customs page joined to this user's session.
export function cartographCustomsUrl(site: string, remoteId: string): string {
  return `${site.replace(/\/+$/, '')}/map/customs?connection=${encodeURIComponent(remoteId)}`;
}
