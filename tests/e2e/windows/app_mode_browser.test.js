// The desktop shell of Skelda.exe under Wine: it opens its interface in the app-mode browser found
// under the App Paths registry key, and a second Skelda.exe asks the running one to open it again
// instead of starting. A stand-in msedge.exe (built beside Skelda.exe) records its arguments; it
// and the data folder sit in folders with spaces and non-ASCII letters, so the command line must
// quote them and carry them as UTF-8 intact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { binary, startSkelda, tempDir, underWine, windowsPath } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';

assert.ok(underWine(binary), `SKELDA_BIN must name Skelda.exe, not ${binary}`);

const wine = process.env.WINE || 'wine';
// As the harness runs Skelda.exe: Wine takes Unix names and arguments as UTF-8.
const wineEnv = { ...process.env, LC_ALL: 'C.UTF-8' };
const appPathsKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe';

function reg(...args) {
  const done = spawnSync(wine, ['reg', ...args], { env: wineEnv, encoding: 'utf8', timeout: 60000 });
  assert.equal(done.status, 0, `wine reg ${args.join(' ')}: ${done.stderr}`);
}

// The arguments of each start of the stand-in (in no particular order).
function browserRuns(folder) {
  return readdirSync(folder).filter((name) => /^run-\d+\.txt$/.test(name))
    .map((name) => readFileSync(path.join(folder, name), 'utf8').split('\n').filter(Boolean));
}

test('Skelda.exe opens its interface in Edge app mode, and a second Skelda.exe opens it again', async () => {
  const tmp = tempDir();
  const browserDir = path.join(tmp.dir, 'Program Files', 'Microsoft Edge ü');
  mkdirSync(browserDir, { recursive: true });
  copyFileSync(path.join(path.dirname(binary), 'msedge.exe'), path.join(browserDir, 'msedge.exe'));
  const dataDir = path.join(tmp.dir, 'Spieler Daten ä');
  mkdirSync(dataDir);
  reg('add', appPathsKey, '/ve', '/d', windowsPath(path.join(browserDir, 'msedge.exe')), '/f');
  let app;
  try {
    app = await startSkelda({ configDir: dataDir, headless: false });
    await waitFor(() => browserRuns(browserDir).length === 1, 'the browser to start', 60000);
    const expected = [`--app=${app.url}&frame=browser`, `--user-data-dir=${windowsPath(dataDir)}\\WebView`];
    assert.deepEqual(browserRuns(browserDir)[0], expected);

    // The second instance finds the first, has it open the interface once more, and exits.
    const second = spawn(wine, [binary, '-config', windowsPath(path.join(dataDir, 'config.json'))],
      { env: wineEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    second.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => second.on('exit', resolve));
    assert.equal(code, 0, stderr);
    assert.match(stderr, /Skelda is already running/);
    await waitFor(() => browserRuns(browserDir).length === 2, 'the browser to start again', 60000);
    assert.deepEqual(browserRuns(browserDir)[1], expected);
  } finally {
    await app?.stop();
    reg('delete', appPathsKey, '/f');
    tmp.remove();
  }
});
