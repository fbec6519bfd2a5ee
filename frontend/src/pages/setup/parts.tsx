// Pieces the wizard's steps share: action buttons that honour the one-action
// rule and carry the orange outline, click guides, result boxes, key caps.

import type { ComponentChildren } from 'preact';
import type { Wizard, WizardState } from './wizard';

export interface StepProps {
  w: Wizard;
  s: WizardState;
}

interface ActionProps {
  s: WizardState;
  label: string;
  onClick: () => void;
  next?: boolean;
  primary?: boolean;
  disabled?: boolean;
  busyLabel?: string;
  name?: string;
}

// A step's button: disabled while any action runs; `next` marks the user's next action.
export function Action({ s, label, onClick, next, primary, disabled, busyLabel, name }: ActionProps) {
  const running = name !== undefined && s.busy === name;
  const classes = ['button', primary || next ? 'button-primary' : '', next ? 'next-action' : ''].filter(Boolean);
  return (
    <button type="button" class={classes.join(' ')} disabled={s.busy !== null || disabled}
      data-next={next ? '' : undefined} aria-busy={running || undefined} onClick={onClick}>
      {running && busyLabel ? busyLabel : label}
    </button>
  );
}

export function ActionRow({ children }: { children: ComponentChildren }) {
  return <div class="button-row wizard-actions">{children}</div>;
}

// A small picture of where to click elsewhere: the window's title, then the places in order.
export function ClickGuide({ title, items, highlight }:
  { title: string; items: [string, string?][]; highlight?: number }) {
  return (
    <figure class="click-guide" aria-label={`Click guide: ${title}`}>
      <figcaption class="click-guide-title"><span class="dots" aria-hidden="true" />{title}</figcaption>
      <ol>
        {items.map(([label, detail], i) => (
          <li class={i === highlight ? 'highlight' : undefined}>
            <span class="guide-number" aria-hidden="true">{i + 1}</span>
            <span><strong>{label}</strong>{detail && <span class="guide-detail">{detail}</span>}</span>
          </li>
        ))}
      </ol>
    </figure>
  );
}

export function ResultBox({ ok, title, children, testId }:
  { ok: boolean; title: string; children?: ComponentChildren; testId?: string }) {
  return (
    <div class={ok ? 'result-box ok' : 'result-box'} data-testid={testId} aria-live="polite">
      <strong>{title}</strong>
      {children}
    </div>
  );
}

export function KeyCap({ children }: { children: ComponentChildren }) {
  return <kbd class="keycap">{children}</kbd>;
}

export function Lead({ children }: { children: ComponentChildren }) {
  return <p class="lead">{children}</p>;
}
