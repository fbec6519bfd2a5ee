// One player's running copy for the party tests: its own data folder, screenshot folder, web map
// stand-in and bridge page, with the page's events of the given names recorded.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { tempDir, startSkelda, openBridge } from './skelda.js';
import { startRemoteControl } from './remote_control.js';

export const screenshotName = '2024-05-01[13-45]_120.50, 4.25, -310.75_0.0, 0.70711, 0.0, 0.70711 (0).png';

export async function startPlayer(browser, { remoteId, displayName, events: names, env = {} }) {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'customs');  // the folder's name gives the map
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId, screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'),
    monitorOptions: { debounceTimeMs: 100 }, partySettings: { enabled: true, displayName },
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url, ...env } });
  const { page, call } = await openBridge(browser, app.url);
  await page.evaluate((list) => {
    window.events = [];
    for (const name of list) window.skelda.on(name, (data) => window.events.push({ name, data }));
  }, names);
  return {
    remote,
    call,
    // The payloads of the recorded events of one name, oldest first.
    events: (name) => page.evaluate((n) => window.events.filter((e) => e.name === n).map((e) => e.data), name),
    takeScreenshot: () => writeFileSync(path.join(shots, screenshotName), 'png bytes'),
    // Whether the web map stand-in received a playerPosition command.
    mapMoved: () => remote.messages.some((m) => JSON.parse(m).data?.type === 'playerPosition'),
    async stop() {
      await app.stop();
      await remote.close();
      tmp.remove();
    },
  };
}
