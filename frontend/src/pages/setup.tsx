// "/setup": the first-run wizard's place until it is built. It says so and
// lets the user mark setup complete to reach the Overview.

import { api } from '../backend';
import { useAction } from '../hooks';
import { Link } from '../router';
import { dragRegion } from '../shell';
import { Logo } from '../icons';

export function SetupPage() {
  const action = useAction();
  const finish = () => action.run('finish', async () => {
    const config = await api.getConfig();
    await api.saveConfig({ ...config, setupComplete: true });
    location.assign('/');
  });
  return (
    <section class="setup-screen" {...dragRegion()}>
      <div class="setup-panel glass" data-no-drag>
        <Logo size={44} />
        <div class="kicker">SKELDA / SETUP</div>
        <h1>Setup is coming</h1>
        <p class="lead">
          A guided walkthrough for your screenshot folder, game logs, map connection and squad will live here.
          Until then, set Skelda up in Settings.
        </p>
        {action.error && <p class="inline-error" role="alert">{action.error}</p>}
        <div class="button-row">
          <button type="button" class="button button-primary" disabled={action.busy !== null} onClick={finish}>
            {action.busy ? 'Saving...' : 'Mark setup complete'}
          </button>
          <Link href="/settings" class="button button-secondary">Open settings</Link>
        </div>
      </div>
    </section>
  );
}
