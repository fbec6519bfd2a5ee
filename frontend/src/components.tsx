// Small pieces shared by the pages.

import type { ComponentChildren } from 'preact';

export interface Badge {
  tone: 'success' | 'error' | 'info';
  text: string;
}

export function BadgeView({ badge, testId }: { badge: Badge | null | undefined; testId?: string }) {
  if (!badge) return null;
  return <span class={`badge badge-${badge.tone}`} role={badge.tone === 'error' ? 'alert' : 'status'} data-testid={testId}>{badge.text}</span>;
}

export function Check({ label, checked, onChange, disabled }:
  { label: string; checked: boolean; onChange: (value: boolean) => void; disabled?: boolean }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} disabled={disabled}
        onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

export function PageHeading({ kicker, title, lead, children }:
  { kicker: string; title: string; lead: string; children?: ComponentChildren }) {
  return (
    <div class="page-heading">
      <div>
        <div class="kicker">{kicker}</div>
        <h1>{title}</h1>
        <p class="lead">{lead}</p>
      </div>
      {children && <div class="heading-aside">{children}</div>}
    </div>
  );
}
