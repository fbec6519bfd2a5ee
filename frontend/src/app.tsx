// The root: shows the window frame and the page at once, reads setupComplete
// once, routes the pages inside the frame, and owns the shared status store for
// the page's whole life. Only "/" depends on setupComplete (Overview or the
// wizard). It does not wait for Skelda's answer, which may come late while the
// backend starts: it shows the Overview unless setup was incomplete when last
// read, and leads to the wizard once the answer says so. The Overview is in the
// page's first script; every other page is a chunk of its own, fetched when it
// is first shown (the window's first paint then waits for less script). The
// hosted party's link and notifications, with the party client they carry, are a
// chunk fetched just after the first render, for the same reason.

import type { ComponentType } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, bridgeState, on, onBridgeState } from './backend';
import { StatusContext } from './hooks';
import { OverviewPage } from './pages/overview';
import { navigate, usePath } from './router';
import { rememberedSetupComplete, rememberSetupComplete } from './setup_state';
import { Frame } from './shell';
import { StatusStore } from './status';
import { ToastProvider } from './toasts';

export function App() {
  const store = useMemo(() => new StatusStore({
    getStatus: api.getStatus, isRunning: api.isRunning, getUpdateStatus: api.getUpdateStatus, on, bridgeState, onBridgeState,
  }), []);
  // Skelda's answer; until it comes, what was remembered from the last one.
  const [setupComplete, setSetupComplete] = useState<boolean | null>(null);
  const [remembered] = useState(rememberedSetupComplete);
  const path = usePath();

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  useEffect(() => {
    api.getConfig().then((config) => {
      const complete = config?.setupComplete === true;
      rememberSetupComplete(complete);
      setSetupComplete(complete);
    }, (error) => {
      console.debug('GetConfig failed; setup counts as complete', error);
      setSetupComplete(true);
    });
  }, []);

  useEffect(() => {
    if (setupComplete === false && path === '/') navigate('/setup', { replace: true });
  }, [setupComplete, path]);

  // On its way to the wizard "/" shows the frame alone.
  const waiting = path === '/' && (setupComplete ?? remembered) === false;
  return (
    <StatusContext.Provider value={store}>
      <ToastProvider>
        <HostedParty />
        <Frame navigation={path !== '/setup' && !waiting}>{waiting ? null : pageAt(path)}</Frame>
      </ToastProvider>
    </StatusContext.Provider>
  );
}

// A component loaded on first use; it shows nothing until its chunk has arrived.
function lazyComponent(load: () => Promise<ComponentType>): ComponentType {
  let loaded: ComponentType | null = null;
  let loading: Promise<ComponentType> | null = null;
  return function LazyComponent() {
    const [Page, setPage] = useState<ComponentType | null>(() => loaded);
    useEffect(() => {
      if (Page) return;
      let shown = true;
      loading ??= load().then((page) => (loaded = page), (error) => {
        loading = null;  // the next visit tries again
        throw error;
      });
      loading.then((page) => { if (shown) setPage(() => page); }, (error) => console.error('Page failed to load', error));
      return () => { shown = false; };
    }, []);
    return Page ? <Page /> : null;
  };
}

const PartyPage = lazyComponent(() => import('./pages/party').then((m) => m.PartyPage));
const SettingsPage = lazyComponent(() => import('./pages/settings').then((m) => m.SettingsPage));
const LogsPage = lazyComponent(() => import('./pages/logs').then((m) => m.LogsPage));
const SetupPage = lazyComponent(() => import('./pages/setup').then((m) => m.SetupPage));
const HostedParty = lazyComponent(() => import('./hosted_party/link').then(({ HostedPartyLink, PartyNotifications }) =>
  function HostedParty() {
    return <><HostedPartyLink /><PartyNotifications /></>;
  }));

function pageAt(path: string) {
  switch (path) {
    case '/': return <OverviewPage />;
    case '/party': return <PartyPage />;
    case '/settings': return <SettingsPage />;
    case '/logs': return <LogsPage />;
    case '/setup': return <SetupPage />;
    default: return <NotFound />;
  }
}

function NotFound() {
  return (
    <section class="page">
      <div class="card glass empty-page">
        <h1>Page not found</h1>
        <p class="muted">This address is not part of Skelda.</p>
        <a class="button button-primary" href="/" onClick={(e) => { e.preventDefault(); navigate('/'); }}>Back to Overview</a>
      </div>
    </section>
  );
}
