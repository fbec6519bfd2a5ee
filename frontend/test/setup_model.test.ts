import { describe, expect, it } from 'vitest';
import {
  baselineOf, cartographCustomsUrl, defaultProgress, finalConfig, finishSetup, groupLabel, isFreshPosition, kMapNotVerifiedNote,
  kQuestNotValidatedNote, neighbourStep, progressConfig, resume, reviewNotes, reviewRows, stepInfo, stepPosition,
  stepsFor,
} from '../src/pages/setup/model';
import type { FinishBackend, SessionFacts } from '../src/pages/setup/model';
import type { Config, SetupProgress } from '../src/types';

const baseConfig = (extra: Partial<Config> = {}): Config => ({
  remoteId: 'AB12', screenshotDir: '/shots', logsDir: '/logs', autoConnect: true, autoProcessExisting: false,
  positionUpdateThrottleMs: 1000, debugLogging: false, enableQuestTracking: false, tarkovTrackerUrl: '',
  tarkovTrackerToken: '', tarkovTrackerGameMode: 'pvp', monitorOptions: { debounceTimeMs: 500 },
  reconnectOptions: { reconnectIntervalMs: 5000, maxReconnectAttempts: 10 }, updateSettings: { enableAutoCheck: true },
  partySettings: { enabled: true }, setupComplete: false, screenshotCleanupEnabled: false, ...extra,
});
const progress = (extra: Partial<SetupProgress> = {}): SetupProgress => ({ ...defaultProgress(), ...extra });

describe('step list', () => {
  it.each([
    ['', '', 13],
    ['yes', '', 14],
    ['no', 'yes', 15],
    ['yes', 'yes', 16],
  ])('squad %j and quest %j give %i steps', (squadChoice, questChoice, count) => {
    const steps = stepsFor(progress({ squadChoice, questChoice }));
    expect(steps).toHaveLength(count);
    expect(steps[0].id).toBe('welcome');
    expect(steps[steps.length - 1].id).toBe('complete');
  });

  it('choosing quests adds two steps to the counter', () => {
    const without = stepPosition(progress({ step: 'preferences', questChoice: 'no' }));
    const withQuests = stepPosition(progress({ step: 'preferences', questChoice: 'yes' }));
    expect(withQuests.last).toBe(without.last + 2);
    expect(withQuests.index).toBe(without.index + 2);
    expect(stepPosition(progress()).index).toBe(0);
  });

  it('moves along the list for the current choices and stays put at the ends', () => {
    expect(neighbourStep(progress({ squadChoice: 'yes' }), 'squad-choice', 1)).toBe('squad');
    expect(neighbourStep(progress({ squadChoice: 'no' }), 'squad-choice', 1)).toBe('quest-choice');
    expect(neighbourStep(progress({ questChoice: 'yes' }), 'preferences', -1)).toBe('tracker-token');
    expect(neighbourStep(progress(), 'preferences', -1)).toBe('quest-choice');
    expect(neighbourStep(progress(), 'welcome', -1)).toBe('welcome');
    expect(neighbourStep(progress(), 'complete', 1)).toBe('complete');
  });

  it.each([
    ['logs', 'Folders · Optional'],
    ['screenshots', 'Folders'],
    ['squad', 'Optional'],
    ['live', 'Map · Optional'],
  ])('group label of %s is %j', (id, label) => {
    expect(groupLabel(stepInfo(id))).toBe(label);
  });
});

describe('resuming', () => {
  it('overlays the saved progress on the defaults', () => {
    const loaded = resume(baseConfig({ setupProgress: { step: 'logs', squadChoice: 'yes' } as SetupProgress }));
    expect(loaded.progress).toEqual({ ...defaultProgress(), step: 'logs', squadChoice: 'yes' });
    expect(loaded.startOnLaunch).toBe(true);
    expect(loaded.startNow).toBe(true);
  });

  it.each([
    ['squad', 'no', ''],
    ['squad', '', ''],
    ['tracker-token', '', 'no'],
    ['no-such-step', '', ''],
  ])('a saved step %j not offered for squad %j / quest %j resumes at welcome', (step, squadChoice, questChoice) => {
    expect(resume(baseConfig({ setupProgress: progress({ step, squadChoice, questChoice }) })).progress.step).toBe('welcome');
  });

  it('keeps an offered optional step', () => {
    expect(resume(baseConfig({ setupProgress: progress({ step: 'tracker-token', questChoice: 'yes' }) })).progress.step)
      .toBe('tracker-token');
  });

  it.each([
    ['saved progress wins', { setupProgress: progress({ autoStart: false, startNow: false }), autoConnect: true }, false, false],
    ['a completed setup keeps its autoConnect', { setupComplete: true, autoConnect: false }, false, true],
    ['a first run starts with both on', { setupComplete: false, autoConnect: false }, true, true],
  ])('checkboxes: %s', (_name, extra, startOnLaunch, startNow) => {
    const loaded = resume(baseConfig(extra as Partial<Config>));
    expect([loaded.startOnLaunch, loaded.startNow]).toEqual([startOnLaunch, startNow]);
  });
});

describe('saving', () => {
  it('every move saves the whole configuration as unfinished, with the checkboxes in the progress', () => {
    const config = baseConfig({ autoConnect: true, setupComplete: true, debugLogging: true });
    const saved = progressConfig(config, progress({ step: 'map' }), false, true);
    expect(saved.autoConnect).toBe(false);
    expect(saved.setupComplete).toBe(false);
    expect(saved.debugLogging).toBe(true);
    expect(saved.setupProgress).toEqual({ ...defaultProgress(), step: 'map', autoStart: false, startNow: true });
  });

  it.each([
    ['validated quest choice', 'yes', true, true],
    ['chosen but not validated this session', 'yes', false, false],
    ['declined', 'no', true, false],
  ])('finish: %s', (_name, questChoice, validated, tracking) => {
    const config = baseConfig({ enableQuestTracking: true, setupProgress: progress() });
    const final = finalConfig(config, progress({ questChoice }), true, validated);
    expect(final.enableQuestTracking).toBe(tracking);
    expect(final.autoConnect).toBe(true);
    expect(final.setupComplete).toBe(true);
    expect('setupProgress' in final).toBe(false);
    expect(JSON.parse(JSON.stringify(final)).setupProgress).toBeUndefined();
  });
});

describe('fresh position', () => {
  const baseline = baselineOf({ screenshot: { processedCount: 2 } }, Date.parse('2026-01-01T10:00:00.400Z'));
  it.each([
    ['no position', { screenshot: { processedCount: 3 }, lastPosition: null }, false],
    ['nothing new processed', { screenshot: { processedCount: 2 }, lastPosition: { x: 1, y: 2, z: 3, timestamp: '2026-01-01T10:00:05Z' } }, false],
    ['processed before the baseline', { screenshot: { processedCount: 3 }, lastPosition: { x: 1, y: 2, z: 3, timestamp: '2026-01-01T09:59:59.9Z' } }, false],
    ['processed after the baseline', { screenshot: { processedCount: 3 }, lastPosition: { x: 1, y: 2, z: 3, timestamp: '2026-01-01T10:00:01Z' } }, true],
    ['in the baseline second', { screenshot: { processedCount: 3 }, lastPosition: { x: 1, y: 2, z: 3, timestamp: '2026-01-01T10:00:00Z' } }, true],
    ['without its own time, the last update', { screenshot: { processedCount: 3 }, lastPosition: { x: 1, y: 2, z: 3 }, lastUpdate: '2026-01-01T11:00:00+01:00' }, true],
    ['without any time', { screenshot: { processedCount: 3 }, lastPosition: { x: 1, y: 2, z: 3 } }, false],
  ])('%s', (_name, status, fresh) => {
    expect(isFreshPosition(status, baseline)).toBe(fresh);
  });
  it('is never fresh without a baseline', () => {
    expect(isFreshPosition({ screenshot: { processedCount: 9 }, lastPosition: { x: 0, y: 0, z: 0, timestamp: '2030-01-01T00:00:00Z' } }, null)).toBe(false);
  });
});

describe('review', () => {
  const facts = (extra: Partial<SessionFacts> = {}): SessionFacts => ({
    screenshotsValid: true, logsValid: true, connected: true, freshPositionSeen: true, squadConnected: false,
    tokenValidated: false, offline: false, ...extra,
  });
  const rows = (p: SetupProgress, f: SessionFacts, start = true) => Object.fromEntries(reviewRows(p, f, start));

  it('reads a verified walk', () => {
    expect(rows(progress({ squadChoice: 'yes', questChoice: 'yes' }), facts({ squadConnected: true, tokenValidated: true }))).toEqual({
      'Screenshot folder': 'Accessible', 'Game logs': 'Accessible', 'Map connection': 'Connected',
      'In-raid screenshot': 'Verified this session', 'Squad sharing': 'Connected', 'Quest tracking': 'Token validated',
      'Start on launch': 'On',
    });
    expect(reviewNotes(progress({ questChoice: 'yes' }), facts({ tokenValidated: true }))).toEqual([]);
  });

  it('reads a deferred walk', () => {
    const p = progress({ logsSkipped: true, liveTestDeferred: true, squadChoice: 'no', questChoice: 'yes' });
    const f = facts({ screenshotsValid: false, connected: false });
    expect(rows(p, f, false)).toEqual({
      'Screenshot folder': 'Needs recheck', 'Game logs': 'Skipped · select maps manually',
      'Map connection': 'Not connected · verify later', 'In-raid screenshot': 'Pending your next raid',
      'Squad sharing': 'Off', 'Quest tracking': 'Off / setup deferred', 'Start on launch': 'Off',
    });
    expect(reviewNotes(p, f)).toEqual([kMapNotVerifiedNote, kQuestNotValidatedNote]);
  });

  it('a postponed test is pending even after a fresh position', () => {
    expect(rows(progress({ liveTestDeferred: true }), facts())['In-raid screenshot']).toBe('Pending your next raid');
    expect(rows(progress({ squadChoice: 'yes' }), facts())['Squad sharing']).toBe('Not connected · set up later');
    expect(reviewNotes(progress(), facts({ offline: true }))).toEqual([kMapNotVerifiedNote]);
  });
});

it('joins the Customs page to the encoded remote ID', () => {
  expect(cartographCustomsUrl('https://map.example/', 'A B+')).toBe('https://map.example/map/customs?connection=A%20B%2B');
});

describe('finish setup', () => {
  // A backend that records its calls; folders listed in `missing` inspect as invalid.
  function fakeBackend({ running = false, missing = [] as string[] } = {}) {
    const calls: string[] = [];
    const saved: Config[] = [];
    const backend: FinishBackend = {
      inspect: async (path, kind) => {
        calls.push(`inspect ${kind}`);
        const valid = !missing.includes(path);
        return { path, valid, message: valid ? 'Folder exists and is readable.' : 'gone', imageCount: 0, coordinateCount: 0,
          latestScreenshot: '', latestScreenshotAt: '', latestCoordinateFile: '', logCount: 0, scanLimited: false };
      },
      saveConfig: async (config) => { calls.push(`save complete=${config.setupComplete}`); saved.push(config); },
      isRunning: async () => running,
      stopIntegration: async () => { calls.push('stop'); running = false; },
      startIntegration: async () => { calls.push('start'); running = true; },
    };
    return { backend, calls, saved, running: () => running };
  }
  const input = (extra: Partial<Parameters<typeof finishSetup>[1]> = {}) => ({
    config: baseConfig({ setupProgress: progress({ step: 'complete' }) }), progress: progress({ step: 'complete' }),
    startOnLaunch: true, startNow: true, tokenValidated: false, ...extra,
  });

  it('saves as progress, restarts tracking, then saves as complete', async () => {
    const fake = fakeBackend({ running: true });
    const final = await finishSetup(fake.backend, input());
    expect(fake.calls).toEqual(['inspect screenshots', 'inspect logs', 'save complete=false', 'stop', 'start', 'save complete=true']);
    expect(fake.saved[0].setupProgress?.step).toBe('complete');
    expect(fake.saved[1]).toBe(final);
    expect('setupProgress' in final).toBe(false);
    expect(final.autoConnect).toBe(true);
  });

  it('with the start-now box off leaves tracking stopped even when it ran during the wizard', async () => {
    const fake = fakeBackend({ running: true });
    await finishSetup(fake.backend, input({ startNow: false, startOnLaunch: false }));
    expect(fake.running()).toBe(false);
    expect(fake.calls).not.toContain('start');
    expect(fake.saved[1].autoConnect).toBe(false);
  });

  it.each([
    ['screenshot', { missing: ['/shots'] }, {}, 'The screenshot folder is no longer available. Go back and select it again.'],
    ['logs', { missing: ['/logs'] }, {}, 'The logs folder is no longer available. Go back and choose it again, or skip automatic map detection.'],
  ])('refuses when the %s folder is gone, saving and starting nothing', async (_name, options, extra, message) => {
    const fake = fakeBackend(options);
    await expect(finishSetup(fake.backend, input(extra))).rejects.toThrow(message);
    expect(fake.saved).toEqual([]);
    expect(fake.calls.filter((c) => !c.startsWith('inspect'))).toEqual([]);
  });

  it('does not check a skipped or empty logs folder', async () => {
    for (const extra of [{ progress: progress({ logsSkipped: true }) }, { config: baseConfig({ logsDir: '' }) }]) {
      const fake = fakeBackend({ missing: ['/logs'] });
      await finishSetup(fake.backend, input(extra));
      expect(fake.calls).not.toContain('inspect logs');
    }
  });
});
