// The window frame around every page: title bar with the window buttons,
// header with navigation and the map connection, footer with the build, the
// update notice and the banner shown while the backend is unreachable.

import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { openingParameter } from './address';
import { api, errorText } from './backend';
import { buildLabel, releaseChannel } from './format';
import { useStatus, useStatusStore } from './hooks';
import { sessionOf } from './status';
import { CloseIcon, Logo, MaximiseIcon, MinimiseIcon } from './icons';
import { Link, usePath } from './router';

// Window commands exist only in the desktop window; elsewhere they are refused quietly.
function windowCommand(command: () => Promise<unknown>) {
  command().catch((error) => console.debug('window command unavailable', error));
}

const kNoDrag = 'button, a, input, select, textarea, label, nav, [data-no-drag]';

// Mouse handlers that make an element a drag region for moving the window.
export function dragRegion(): Pick<JSX.HTMLAttributes<HTMLElement>, 'onMouseDown' | 'onDblClick'> {
  const inDragArea = (event: MouseEvent) => !(event.target as Element | null)?.closest?.(kNoDrag);
  return {
    onMouseDown: (event: MouseEvent) => {
      if (event.button === 0 && event.detail === 1 && inDragArea(event)) windowCommand(api.windowStartDrag);
    },
    onDblClick: (event: MouseEvent) => {
      if (inDragArea(event)) windowCommand(api.windowToggleMaximise);
    },
  };
}

// Whether a browser window draws the title bar and window buttons (Skelda for Windows opens the
// page in the browser's app mode with "frame=browser"); the desktop window never does.
export function browserDrawsFrame(): boolean {
  return !window.webkit?.messageHandlers?.skelda && openingParameter('frame') === 'browser';
}

export function TitleBar() {
  return (
    <div class="titlebar" {...dragRegion()}>
      <div class="titlebar-title" title="Drag to move between monitors. Double-click to maximize or restore.">
        <Logo size={18} />
        <span>Skelda</span>
      </div>
      <div class="titlebar-buttons">
        <button type="button" class="window-button" aria-label="Minimize" title="Minimize"
          onClick={() => windowCommand(api.windowMinimise)}><MinimiseIcon /></button>
        <button type="button" class="window-button" aria-label="Maximize" title="Maximize"
          onClick={() => windowCommand(api.windowToggleMaximise)}><MaximiseIcon /></button>
        <button type="button" class="window-button window-close" aria-label="Close" title="Close"
          onClick={() => windowCommand(api.windowQuit)}><CloseIcon /></button>
      </div>
    </div>
  );
}

const kNavigation = [
  { label: 'Overview', path: '/' },
  { label: 'Squad', path: '/party' },
  { label: 'Settings', path: '/settings' },
  { label: 'Logs', path: '/logs' },
];

export function Header() {
  const path = usePath();
  const { connected } = sessionOf(useStatus());
  return (
    <header class="header" {...dragRegion()}>
      <Link href="/" class="brand"><Logo size={26} /><span>Skelda</span></Link>
      <nav class="nav" aria-label="Main">
        {kNavigation.map((item) => {
          const active = item.path === '/' ? path === '/' : path.startsWith(item.path);
          return (
            <Link href={item.path} class={active ? 'nav-item active' : 'nav-item'}
              aria-current={active ? 'page' : undefined}>{item.label}</Link>
          );
        })}
      </nav>
      <div class={connected ? 'connection online' : 'connection'} data-testid="connection"
        title="Screenshot/map connection. Friend status is shown in Squad.">
        <span class="dot" aria-hidden="true" />
        <span>{connected ? 'Map connected' : 'Map offline'}</span>
      </div>
    </header>
  );
}

export function Footer() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    api.getVersion().then(setVersion, (error) => console.debug('GetVersion failed', error));
  }, []);
  const channel = version ? releaseChannel(version) : null;
  return (
    <footer class="footer">
      <span>Screenshot-based tracking</span>
      <span class="build">
        <span data-testid="build">{buildLabel(version)}</span>
        {channel && <span class={`channel channel-${channel.toLowerCase()}`}>{channel}</span>}
      </span>
    </footer>
  );
}

export function UpdateNotice() {
  const store = useStatusStore();
  const { noticeOpen, updateOffer, updateReady, updateStatus } = useStatus();
  const [error, setError] = useState<string | null>(null);
  if (!noticeOpen || !updateOffer) return null;
  const downloading = updateStatus?.downloading === true;
  const installing = updateStatus?.installing === true;
  let text = 'A new signed Skelda update is available.';
  if (updateReady) text = 'Installed safely. Restart Skelda when you are ready—not during your raid.';
  else if (installing) text = 'Verifying and applying the update…';
  else if (downloading) text = `Downloading verified update… ${Math.round(updateStatus?.downloadProgress ?? 0)}%`;
  const act = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((e) => setError(errorText(e, 'This action could not be completed. Try again.')));
  };
  return (
    <aside class="update-notice glass" role="status" aria-live="polite">
      <div class="update-head">
        <strong>{updateReady ? 'Skelda update ready' : `Skelda ${updateOffer.version}`}</strong>
        <button type="button" class="icon-button" aria-label="Dismiss update notice"
          onClick={() => store.setNoticeOpen(false)}>×</button>
      </div>
      <p>{text}</p>
      {updateStatus?.error && <p class="inline-error">{updateStatus.error}</p>}
      {error && <p class="inline-error">{error}</p>}
      {updateReady ? (
        <button type="button" class="button button-primary" onClick={() => act(api.restartApplication)}>
          Restart Skelda
        </button>
      ) : (
        <button type="button" class="button button-primary" disabled={downloading || installing}
          onClick={() => act(() => api.downloadUpdate(updateOffer.version))}>Download update</button>
      )}
    </aside>
  );
}

export function BridgeBanner() {
  if (useStatus().bridge !== 'closed') return null;
  return (
    <div class="bridge-banner" role="alert" data-testid="bridge-lost">
      Lost the connection to Skelda. Reconnecting…
    </div>
  );
}

export function Frame({ children, navigation }: { children: ComponentChildren; navigation: boolean }) {
  return (
    <div class="frame">
      {!browserDrawsFrame() && <TitleBar />}
      <BridgeBanner />
      {navigation && <Header />}
      <main class="content">{children}</main>
      {navigation && <Footer />}
      <UpdateNotice />
    </div>
  );
}
