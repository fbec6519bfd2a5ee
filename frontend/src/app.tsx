// The root: reads setupComplete once, routes the pages inside the window
// frame, and owns the shared status store for the page's whole life.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, on, onBridgeState } from './backend';
import { StatusContext } from './hooks';
import { LogsPage } from './pages/logs';
import { OverviewPage } from './pages/overview';
import { PartyPage } from './pages/party';
import { SettingsPage } from './pages/settings';
import { SetupPage } from './pages/setup';
import { navigate, usePath } from './router';
import { Frame } from './shell';
import { StatusStore } from './status';
import { ToastProvider } from './toasts';
import { HostedPartyLink, PartyNotifications } from './hosted_party/link';

export function App() {
  const store = useMemo(() => new StatusStore({
    getStatus: api.getStatus, isRunning: api.isRunning, getUpdateStatus: api.getUpdateStatus, on,
  }), []);
  const [setupComplete, setSetupComplete] = useState<boolean | null>(null);
  const path = usePath();

  useEffect(() => {
    store.start();
    // After the bridge comes back, show fresh values at once.
    const stopWatching = onBridgeState((state) => { if (state === 'open') void store.refreshStatus(); });
    return () => { stopWatching(); store.stop(); };
  }, [store]);

  useEffect(() => {
    api.getConfig().then((config) => setSetupComplete(config?.setupComplete === true), (error) => {
      console.debug('GetConfig failed; setup counts as complete', error);
      setSetupComplete(true);
    });
  }, []);

  useEffect(() => {
    if (setupComplete === false && path === '/') navigate('/setup', { replace: true });
  }, [setupComplete, path]);

  if (setupComplete === null) return null;
  if (setupComplete === false && path === '/') return null;

  let page;
  switch (path) {
    case '/': page = <OverviewPage />; break;
    case '/party': page = <PartyPage />; break;
    case '/settings': page = <SettingsPage />; break;
    case '/logs': page = <LogsPage />; break;
    case '/setup': page = <SetupPage />; break;
    default: page = <NotFound />;
  }
  return (
    <StatusContext.Provider value={store}>
      <ToastProvider>
        <HostedPartyLink />
        <PartyNotifications />
        <Frame navigation={path !== '/setup'}>{page}</Frame>
      </ToastProvider>
    </StatusContext.Provider>
  );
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
