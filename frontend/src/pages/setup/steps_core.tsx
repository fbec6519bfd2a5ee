// The wizard's core steps: welcome, prerequisites, screenshot key, the two
// folder steps, the map, the connection, the live screenshot test and the
// map window.

import { useState } from 'preact/hooks';
import { api, errorText } from '../../backend';
import { writeClipboardText } from '../../clipboard';
import { tarkovWebsiteUrl, webmapSiteUrl } from '../../endpoints';
import { Logo } from '../../icons';
import { Link } from '../../router';
import type { MapChoice } from '../../types';
import { cartographCustomsUrl } from './model';
import { Action, ActionRow, ClickGuide, KeyCap, Lead, ResultBox } from './parts';
import type { StepProps } from './parts';
import { folderKey, kFallbackError } from './wizard';
import type { FolderKind } from './wizard';

export function WelcomeStep({ w, s, titleRef }: StepProps & { titleRef: (el: HTMLElement | null) => void }) {
  const friendCode = s.squad?.friendCode;
  return (
    <div class="welcome">
      <Logo size={64} />
      <h1 ref={titleRef} tabIndex={-1} class="step-title">Welcome to Skelda</h1>
      <Lead>Let’s connect your folders, map, and optional integrations.<br />One highlighted step at a time.</Lead>
      <Action s={s} label="Get started" next name="move" onClick={() => w.run('move', () => w.go('basics'))} />
      <p class="muted">No signup or login. Your setup progress is saved.</p>
      {friendCode && <p class="friend-code">Your friend code <strong>{friendCode}</strong></p>}
      <Link href="/party" class="text-link">Find your friends</Link>
    </div>
  );
}

export function BasicsStep({ w, s }: StepProps) {
  return (
    <>
      <Lead>Three things before the first raid with Skelda.</Lead>
      <ul class="checklist">
        <li>Have Escape from Tarkov installed and launch it at least once.</li>
        <li>Use Tarkov’s screenshot key, not Steam, Windows Snipping Tool, or another overlay.</li>
        <li>Internet is needed for Cartograph and optional online services.</li>
      </ul>
      <p class="note">Screenshots and logs stay local. Map coordinates are sent to the integrations you enable. No Skelda account is required.</p>
      <ActionRow>
        <Action s={s} label="I’m ready" next name="move" onClick={() => w.run('move', () => w.next())} />
        <Action s={s} label="Open the official Tarkov website ↗" name="site"
          onClick={() => w.run('site', () => api.openURL(tarkovWebsiteUrl))} />
      </ActionRow>
    </>
  );
}

export function KeyStep({ w, s }: StepProps) {
  const [checked, setChecked] = useState(false);
  const key = s.progress.screenshotKey;
  const ready = checked && key.trim() !== '';
  return (
    <>
      <Lead>Open Tarkov and check its screenshot key. The usual default is PrintScreen; laptops may also need Fn.</Lead>
      <ClickGuide title="Escape from Tarkov" highlight={2} items={[
        ['Settings', 'From the main menu, open the game settings.'],
        ['Controls → Screenshot', 'Find the Screenshot action in the controls list.'],
        ['Your screenshot key', 'Note the key bound to it; that is the key you press in raid.'],
      ]} />
      <div class="field">
        <label for="wizard-key">My in-game screenshot key</label>
        <input id="wizard-key" class="input" value={key} disabled={s.busy !== null} autoComplete="off"
          onInput={(e) => {
            setChecked(false);
            w.patch((c) => ({ progress: { ...c.progress, screenshotKey: (e.target as HTMLInputElement).value } }));
          }} />
      </div>
      <label class="check">
        <input type="checkbox" checked={checked} disabled={s.busy !== null}
          onChange={(e) => setChecked((e.target as HTMLInputElement).checked)} />
        <span>I checked this binding in Tarkov.</span>
      </label>
      <ActionRow>
        <Action s={s} label="Continue to the screenshot folder" next disabled={!ready} name="move"
          onClick={() => w.run('move', () => w.next())} />
      </ActionRow>
    </>
  );
}

const kFolderTexts = {
  screenshots: {
    word: 'screenshot',
    field: 'Screenshot folder',
    lead: 'Skelda reads each new screenshot’s file name as your position. Point it at the folder Tarkov saves screenshots to.',
    guideTitle: 'Windows Explorer',
    guide: [
      ['Documents', 'Your Documents folder (it may live in OneDrive).'],
      ['Escape from Tarkov → Screenshots', 'The game creates it with your first screenshot.'],
      ['Select Folder', 'Choose the Screenshots folder itself.'],
    ] as [string, string][],
  },
  logs: {
    word: 'logs',
    field: 'Logs folder',
    lead: 'The game’s logs tell Skelda which map you load into and when quests change. Without them you pick the map by hand.',
    guideTitle: 'BSG Launcher / Windows Explorer',
    guide: [
      ['Game settings / Open game folder', 'In the launcher, open the game’s installation folder.'],
      ['Logs', 'Select the Logs folder itself, not a dated session subfolder.'],
      ['Select Folder', 'Confirm the Logs folder.'],
    ] as [string, string][],
  },
};

export function FolderStep({ w, s, kind }: StepProps & { kind: FolderKind }) {
  const texts = kFolderTexts[kind];
  const path = String(s.config[folderKey(kind)] ?? '');
  const check = s.checks[kind];
  const valid = check?.valid === true;
  // A typed path is checked next; without one, the usual folder is looked for.
  const checkNext = !valid && check === null && path.trim() !== '';
  const find = () => w.run('find', async () => {
    const folder = kind === 'screenshots' ? await api.getDefaultScreenshotDir() : await api.getDefaultLogsDir();
    if (!folder) throw new Error('No folder was found. Launch Tarkov once, or choose the folder with Browse.');
    await w.checkFolder(kind, folder);
  });
  const browse = () => w.run('browse', async () => {
    const folder = kind === 'screenshots' ? await api.selectScreenshotDirectory() : await api.selectLogsDirectory();
    if (folder) await w.checkFolder(kind, folder);
  });
  const chooseFile = () => w.run('file', async () => {
    const folder = await api.selectScreenshotFileDirectory();
    if (!folder) return;
    await w.checkFolder(kind, folder);
    w.patch({ notice: 'Using the folder containing your selected Tarkov screenshot.' });
  });
  const openFolder = () => w.run('open', async () => {
    await w.saveProgress();
    await api.openSetupDirectory(kind);
    w.patch({ notice: 'Windows Explorer opened. Look for the highlighted folder name in the click guide, then return to Skelda.' });
  });
  const use = () => w.run('move', async () => {
    await w.checkFolder(kind, path);
    if (kind === 'screenshots') await w.go('logs');
    else await w.go('map', { progress: { logsSkipped: false } });
  });
  const skip = () => w.run('move', () => w.go('map', {
    progress: { logsSkipped: true }, config: (c) => ({ ...c, logsDir: '' }),
  }));
  return (
    <>
      <Lead>{texts.lead}</Lead>
      <ActionRow>
        <Action s={s} label={`Find ${texts.word} folder`} next={!valid && !checkNext} name="find" busyLabel="Searching…" onClick={find} />
        <Action s={s} label="Browse…" name="browse" onClick={browse} />
        {kind === 'screenshots' && <Action s={s} label="Choose a screenshot file" name="file" onClick={chooseFile} />}
      </ActionRow>
      {kind === 'screenshots' && (
        <p class="note">Skelda follows the original Halden method: watch PNG/JPG/JPEG files, then read the coordinates in their filenames. It does not read the image pixels. A default folder cannot be used until it actually exists.</p>
      )}
      <div class="field">
        <label for={`wizard-${kind}`}>{texts.field}</label>
        <div class="input-row">
          <input id={`wizard-${kind}`} class="input" value={path} disabled={s.busy !== null} spellcheck={false}
            onInput={(e) => w.editFolder(kind, (e.target as HTMLInputElement).value)} />
          <Action s={s} label="Check this folder" next={checkNext} name="check" onClick={() => w.run('check', () => w.checkFolder(kind, path))} />
        </div>
      </div>
      {check && (
        <ResultBox ok={valid} title={valid ? '✓ Folder is accessible' : 'Folder needs attention'} testId="folder-result">
          <p>{check.message}</p>
          {valid && kind === 'screenshots' && (
            <>
              <p>{check.imageCount} image files · {check.coordinateCount} filenames with coordinates{check.scanLimited ? ' (limited scan)' : ''}</p>
              {check.latestCoordinateFile
                ? <p class="mono sample">{check.latestCoordinateFile}</p>
                : <p class="muted">No coordinate-bearing screenshot has been found yet. You can choose this folder now and verify it in the live test.</p>}
            </>
          )}
          {valid && kind === 'logs' && <p>{check.logCount} log files</p>}
        </ResultBox>
      )}
      <ActionRow>
        {valid && <Action s={s} label="Open folder in Explorer ↗" name="open" onClick={openFolder} />}
        {kind === 'screenshots' && (
          <Action s={s} label="Open Documents ↗" name="docs" onClick={() => w.run('docs', () => api.openSetupDocuments())} />
        )}
      </ActionRow>
      <ClickGuide title={texts.guideTitle} items={texts.guide} highlight={1} />
      <ActionRow>
        {valid && <Action s={s} label={`Use this ${texts.word} folder`} next name="move" onClick={use} />}
        {kind === 'logs' && <Action s={s} label="Skip — choose maps manually" name="skip" onClick={skip} />}
      </ActionRow>
    </>
  );
}

export function MapStep({ w, s }: StepProps) {
  const remoteId = s.config.remoteId;
  const openSite = () => w.run('site', async () => {
    await w.saveProgress();
    await api.openURL(cartographCustomsUrl(webmapSiteUrl, remoteId));
    w.patch({ mapOpened: true, notice: 'Map link opened with your Remote ID. Website launch is not a connection test; we will check the connection in the next step.' });
  });
  const openWindow = () => w.run('window', async () => {
    await w.saveProgress();
    await api.openMapWindow();
    w.patch({ mapOpened: true });
  });
  const copy = () => w.run('copy', async () => {
    await writeClipboardText(remoteId);
    w.patch({ notice: 'Remote ID copied.' });
  });
  return (
    <>
      <Lead>Cartograph follows your position in any browser page opened with your Remote ID. Open it once now.</Lead>
      <ActionRow>
        <Action s={s} label="Open Cartograph" next={!s.mapOpened} name="site" onClick={openSite} />
        <Action s={s} label="Open the built-in map" name="window" onClick={openWindow} />
      </ActionRow>
      <div class="remote-id">
        <div>
          <div class="stat-label">Your Remote ID</div>
          <div class="remote-id-value" data-testid="remote-id">{remoteId || 'Not set'}</div>
        </div>
        <Action s={s} label="Copy" name="copy" disabled={!remoteId} onClick={copy} />
      </div>
      <ClickGuide title="Cartograph" highlight={1} items={[
        ['The map page', 'The link opens Customs; switch maps there whenever you like.'],
        ['Remote control / connection', 'The page joins your session through the Remote ID in its address.'],
        ['Return to Skelda', 'Leave the page open and come back here.'],
      ]} />
      <ActionRow>
        <Action s={s} label="Continue to the connection check" next={s.mapOpened} disabled={!s.mapOpened} name="move"
          onClick={() => w.run('move', () => w.next())} />
      </ActionRow>
    </>
  );
}

export function ConnectStep({ w, s }: StepProps) {
  const running = s.status?.isRunning === true;
  const connected = running && s.status?.connected === true;
  const start = () => w.run('start', async () => {
    const shots = await api.inspectSetupDirectory(s.config.screenshotDir, 'screenshots');
    w.patch((c) => ({ checks: { ...c.checks, screenshots: shots } }));
    if (!shots.valid) throw new Error('Your screenshot folder is unavailable. Go back to the folder step and choose it again.');
    await w.saveProgress();
    if (await api.isRunning()) await api.stopIntegration();
    w.patch({ freshSeen: false, baseline: null });
    await api.startIntegration();
    w.patch({ offline: false });
    const status = await w.refreshStatus();
    w.patch({
      notice: status.connected === true
        ? 'Connected to Cartograph. Click Continue.'
        : 'Folder monitoring started. Waiting for the map connection; click Check connection in a moment.',
    });
  });
  const check = () => w.run('check', async () => {
    await api.testConnection();
    await w.refreshStatus();
    w.patch({ notice: 'The live connection check passed.' });
  });
  const proceed = () => w.run('move', async () => {
    await api.testConnection();
    await w.next();
  });
  const offline = () => w.run('move', async () => {
    w.patch({ offline: true, startNow: false });
    await w.go('live', { progress: { liveTestDeferred: true, startNow: false } });
  });
  return (
    <>
      <Lead>Start tracking to watch your screenshot folder and link Skelda to Cartograph under your Remote ID.</Lead>
      <ResultBox ok={connected} testId="connect-result"
        title={connected ? '✓ Connected to Cartograph' : running ? 'Tracking started · waiting for connection' : 'Tracking has not started'} />
      <ActionRow>
        <Action s={s} label="Start tracking" next={!running} name="start" busyLabel="Starting…" onClick={start} />
        {running && <Action s={s} label="Check connection" name="check" onClick={check} />}
        {connected && <Action s={s} label="Continue to the screenshot test" next name="move" onClick={proceed} />}
      </ActionRow>
      <ActionRow>
        <Action s={s} label="Finish configuring offline for now" name="offline" onClick={offline} />
      </ActionRow>
    </>
  );
}

export function LiveStep({ w, s }: StepProps) {
  const [maps, setMaps] = useState<MapChoice[] | null>(null);
  const [chosen, setChosen] = useState('');
  const running = s.status?.isRunning === true;
  const connected = running && s.status?.connected === true;
  const position = s.status?.lastPosition;
  const needsMap = !s.status?.currentNormalizedMap || s.progress.logsSkipped;
  const loadMaps = () => {
    if (maps) return;
    api.getAvailableMaps().then((list) => setMaps(list ?? []),
      (error) => w.patch({ error: errorText(error, kFallbackError) }));
  };
  const useMap = () => w.run('map', async () => {
    await api.setManualMapOverride(chosen);
    await w.refreshStatus();
  });
  const key = s.progress.screenshotKey.trim() || 'PrintScreen';
  return (
    <>
      <Lead>Load into a raid (an offline raid works) and press <KeyCap>{key}</KeyCap>. Skelda reads the new screenshot’s name and moves your marker.</Lead>
      {s.freshSeen && position ? (
        <ResultBox ok title="✓ A fresh screenshot position was received" testId="live-result">
          <p>Position: X {position.x.toFixed(1)} · Z {position.z.toFixed(1)}</p>
        </ResultBox>
      ) : (
        <ResultBox ok={false} title="Waiting for a new screenshot position" testId="live-result">
          <p>{running ? 'The watcher is running. Use the game screenshot key and wait a moment.'
            : 'Tracking is not running. Go back to the connection step, or test this in your next raid.'}</p>
        </ResultBox>
      )}
      {needsMap && (
        <div class="field">
          <label for="wizard-map">If your map was not detected, select it</label>
          <div class="input-row">
            <select id="wizard-map" class="select" value={chosen} disabled={s.busy !== null} onFocus={loadMaps}
              onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
              <option value="">Select the map you are playing…</option>
              {(maps ?? []).map((m) => <option value={m.id}>{m.displayName}</option>)}
            </select>
            {running && <Action s={s} label="Use this map" name="map" disabled={!chosen} onClick={useMap} />}
          </div>
        </div>
      )}
      <ActionRow>
        <Action s={s} label="Check for my screenshot" next={!(s.freshSeen && connected)} name="status"
          onClick={() => w.run('status', () => w.refreshStatus())} />
        <Action s={s} label="Open screenshot folder ↗" name="open"
          onClick={() => w.run('open', () => api.openSetupDirectory('screenshots'))} />
      </ActionRow>
      <ActionRow>
        {s.freshSeen && connected && (
          <Action s={s} label="My marker is visible — continue" next name="move"
            onClick={() => w.run('move', () => w.go('window', { progress: { liveTestDeferred: false } }))} />
        )}
        <Action s={s} label="I’ll test in my next raid" name="later"
          onClick={() => w.run('later', () => w.go('window', { progress: { liveTestDeferred: true } }))} />
      </ActionRow>
    </>
  );
}

export function WindowStep({ w, s }: StepProps) {
  const [opened, setOpened] = useState(false);
  const open = () => w.run('window', async () => {
    await w.saveProgress();
    await api.openMapWindow();
    setOpened(true);
  });
  return (
    <>
      <Lead>The map window floats over the game. Place it where it does not cover what you need in raid.</Lead>
      <ActionRow>
        <Action s={s} label="Open the map window" next={!opened} name="window" onClick={open} />
      </ActionRow>
      <ClickGuide title="Skelda map window" items={[
        ['Top drag area', 'Drag the window by its top edge to a corner of your screen.'],
        ['Pin icon', 'Keep it above the game while you play.'],
        ['Shape / opacity icons', 'Switch between a square and a circle and make it see-through.'],
      ]} />
      <ActionRow>
        <Action s={s} label="Continue" next={opened} name="move" onClick={() => w.run('move', () => w.next())} />
      </ActionRow>
    </>
  );
}
