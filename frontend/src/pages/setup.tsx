// "/setup": the first-run wizard. A rail with the numbered steps beside one
// step at a time; the next action carries the orange outline, every move
// saves the progress, and a restart resumes at the saved step.

import { useCallback, useEffect, useRef } from 'preact/hooks';
import { Logo } from '../icons';
import { dragRegion } from '../shell';
import { groupLabel, stepInfo, stepPosition, stepsFor } from './setup/model';
import type { StepId } from './setup/model';
import type { StepProps } from './setup/parts';
import { hostedSquadService } from './setup/squad';
import type { SquadService } from './setup/squad';
import {
  BasicsStep, ConnectStep, FolderStep, KeyStep, LiveStep, MapStep, WelcomeStep, WindowStep,
} from './setup/steps_core';
import {
  PreferencesStep, QuestChoiceStep, ReviewStep, SquadChoiceStep, SquadStep, TrackerSiteStep, TrackerTokenStep,
} from './setup/steps_finish';
import { useWizard } from './setup/wizard';
import type { WizardState } from './setup/wizard';
import './setup/setup.css';

const kSquad: SquadService = hostedSquadService;

// Controls that handle Enter themselves.
const kOwnEnter = 'button, a, select, textarea, [role="button"]';

export function SetupPage() {
  const w = useWizard(kSquad);
  const { state, loadError } = w;
  if (loadError) {
    return (
      <section class="wizard-loading" role="alert">
        <h1>Setup could not load.</h1>
        <p class="inline-error">{loadError}</p>
        <button type="button" class="button button-primary next-action" onClick={w.retryLoad}>Try again</button>
      </section>
    );
  }
  if (!state) return <section class="wizard-loading"><p class="muted">Loading setup…</p></section>;
  return <WizardView w={w} s={state} />;
}

function WizardView({ w, s }: StepProps) {
  const step = s.progress.step as StepId;
  const panel = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLElement | null>(null);
  const setTitle = useCallback((el: HTMLElement | null) => { title.current = el; }, []);

  // A new step: back to the top, its title focused for screen readers and the keyboard.
  useEffect(() => {
    panel.current?.scrollTo?.({ top: 0 });
    title.current?.focus({ preventScroll: true });
  }, [step]);

  // Enter outside a control of its own runs the highlighted action.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.defaultPrevented || event.isComposing) return;
    const target = event.target as HTMLElement;
    if (target.closest(kOwnEnter)) return;
    const next = panel.current?.querySelector<HTMLButtonElement>('[data-next]:not(:disabled)');
    if (!next) return;
    event.preventDefault();
    next.click();
  };

  const welcome = step === 'welcome';
  return (
    <section class={welcome ? 'wizard wizard-welcome' : 'wizard'}>
      <Rail s={s} />
      <div class="wizard-panel" ref={panel} onKeyDown={onKeyDown}>
        <div class="wizard-card glass">
          {welcome ? <WelcomeStep w={w} s={s} titleRef={setTitle} /> : (
            <>
              <StepHeader s={s} titleRef={setTitle} />
              <Messages s={s} />
              <div class="wizard-body" key={step}><StepBody w={w} s={s} step={step} /></div>
              <div class="wizard-footer">
                <button type="button" class="button button-small" disabled={s.busy !== null} onClick={w.back}>← Back</button>
                <span class="muted"><span class="outline-sample" aria-hidden="true" />Outlined in orange = your next action.</span>
              </div>
            </>
          )}
          {welcome && <Messages s={s} />}
        </div>
      </div>
    </section>
  );
}

function Rail({ s }: { s: WizardState }) {
  const steps = stepsFor(s.progress);
  const { index } = stepPosition(s.progress);
  return (
    <aside class="wizard-rail" {...dragRegion()} aria-label="Setup steps">
      <div class="rail-brand"><Logo size={30} /><span>Skelda</span></div>
      <div class="kicker">SKELDA / FIRST RUN</div>
      <h2 class="rail-title">Your raid starts here.</h2>
      <p class="rail-lead">A few local settings.<br />Then you’re on the map.</p>
      {s.progress.step !== 'welcome' && (
        <ol class="rail-steps">
          {steps.map((item, i) => {
            const state = i < index ? 'done' : i === index ? 'current' : 'todo';
            return (
              <li class={`rail-step ${state}`} aria-current={state === 'current' ? 'step' : undefined}>
                <span class="rail-number">{state === 'done' ? '✓' : String(i + 1).padStart(2, '0')}</span>
                <span class="rail-label">{item.title}</span>
              </li>
            );
          })}
        </ol>
      )}
      <p class="rail-foot muted">No player account required.</p>
    </aside>
  );
}

function StepHeader({ s, titleRef }: { s: WizardState; titleRef: (el: HTMLElement | null) => void }) {
  const info = stepInfo(s.progress.step);
  const { index, last } = stepPosition(s.progress);
  const percent = last > 0 ? Math.round((index / last) * 100) : 0;
  return (
    <header class="step-header">
      <div class="step-meta">
        <span data-testid="step-counter">Step {index} of {last}</span>
        <span class="step-group">{groupLabel(info)}</span>
      </div>
      <div class="step-progress" role="progressbar" aria-label="Setup progress" aria-valuemin={0} aria-valuemax={100}
        aria-valuenow={percent}><span style={{ width: `${percent}%` }} /></div>
      <h1 class="step-title" ref={titleRef} tabIndex={-1}>{info.title}</h1>
    </header>
  );
}

function Messages({ s }: { s: WizardState }) {
  return (
    <>
      {s.error && <p class="wizard-error" role="alert">{s.error}</p>}
      {s.notice && <p class="wizard-notice" role="status">{s.notice}</p>}
    </>
  );
}

function StepBody({ w, s, step }: StepProps & { step: StepId }) {
  switch (step) {
    case 'basics': return <BasicsStep w={w} s={s} />;
    case 'key': return <KeyStep w={w} s={s} />;
    case 'screenshots': return <FolderStep w={w} s={s} kind="screenshots" />;
    case 'logs': return <FolderStep w={w} s={s} kind="logs" />;
    case 'map': return <MapStep w={w} s={s} />;
    case 'connect': return <ConnectStep w={w} s={s} />;
    case 'live': return <LiveStep w={w} s={s} />;
    case 'window': return <WindowStep w={w} s={s} />;
    case 'squad-choice': return <SquadChoiceStep w={w} s={s} squad={kSquad} />;
    case 'squad': return <SquadStep w={w} s={s} squad={kSquad} />;
    case 'quest-choice': return <QuestChoiceStep w={w} s={s} />;
    case 'tracker-site': return <TrackerSiteStep w={w} s={s} />;
    case 'tracker-token': return <TrackerTokenStep w={w} s={s} />;
    case 'preferences': return <PreferencesStep w={w} s={s} />;
    case 'complete': return <ReviewStep w={w} s={s} />;
    default: return null;
  }
}
