// The wizard's optional and closing steps: squad sharing, quest tracking
// with its token, the start preferences and the review with "Finish setup".

import { useState } from 'preact/hooks';
import { api } from '../../backend';
import { readClipboardText, writeClipboardText } from '../../clipboard';
import { tarkovTrackerApiPage, tarkovTrackerUrl } from '../../endpoints';
import { Check } from '../../components';
import { reviewNotes, reviewRows } from './model';
import { Action, ActionRow, ClickGuide, Lead, ResultBox } from './parts';
import type { StepProps } from './parts';
import type { SquadService } from './squad';

export function SquadChoiceStep({ w, s, squad }: StepProps & { squad: SquadService }) {
  const notNow = () => w.run('move', async () => {
    const status = await squad.status();
    if (status.provider === 'supabase') {
      await w.go('quest-choice', { progress: { squadChoice: 'no' } });
      return;
    }
    if (status.connected) await squad.disconnect();
    await w.go('quest-choice', {
      progress: { squadChoice: 'no' },
      config: (c) => ({ ...c, partySettings: { ...c.partySettings, enabled: false } }),
    });
  });
  return (
    <>
      <Lead>Share positions and numbered waypoints with up to four friends in a private party. Friends are added by a five-digit friend code; no account is needed.</Lead>
      <ActionRow>
        <Action s={s} label="Set up my squad" next name="yes"
          onClick={() => w.run('yes', () => w.go('squad', { progress: { squadChoice: 'yes' } }))} />
        <Action s={s} label="Not now" name="move" onClick={notNow} />
      </ActionRow>
    </>
  );
}

export function SquadStep({ w, s, squad }: StepProps & { squad: SquadService }) {
  const [name, setName] = useState(() => s.squad?.displayName || String(s.config.partySettings.displayName ?? ''));
  const [joinCode, setJoinCode] = useState('');
  const connected = s.squad?.connected === true;
  const partyCode = s.squad?.partyCode ?? '';
  const connect = () => w.run('connect', async () => {
    await w.saveProgress();
    await squad.connect(name.trim());
    const saved = await api.getConfig();
    w.patch((c) => ({ config: { ...c.config, partySettings: saved.partySettings } }));
    await w.refreshSquad();
    w.patch({ notice: 'Party connection requested. Check the live status below.' });
  });
  const create = () => w.run('create', async () => {
    const code = await squad.createParty();
    w.patch((c) => ({ squad: c.squad ? { ...c.squad, partyCode: code } : c.squad }));
    await w.refreshSquad();
  });
  const join = () => w.run('join', async () => {
    await squad.joinParty(joinCode.trim());
    await w.refreshSquad();
  });
  return (
    <>
      <Lead>Pick the name your friends see, connect, then create a party or join a friend’s.</Lead>
      <div class="field">
        <label for="wizard-name">Display name</label>
        <div class="input-row">
          <input id="wizard-name" class="input" maxLength={16} value={name} disabled={s.busy !== null}
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <Action s={s} label="Connect to squad service" next={!connected} disabled={!name.trim()} name="connect"
            busyLabel="Connecting…" onClick={connect} />
        </div>
      </div>
      <ResultBox ok={connected} title={connected ? '✓ Squad service connected' : 'Not connected yet'} testId="squad-result" />
      {connected && (
        <div class="squad-party">
          <ActionRow>
            <Action s={s} label="Create a party" name="create" onClick={create} />
          </ActionRow>
          <div class="field">
            <label for="wizard-join">Or enter your friend’s party code</label>
            <div class="input-row">
              <input id="wizard-join" class="input" inputMode="numeric" maxLength={6} value={joinCode}
                disabled={s.busy !== null} onInput={(e) => setJoinCode((e.target as HTMLInputElement).value)} />
              <Action s={s} label="Join this party" name="join" disabled={!joinCode.trim()} onClick={join} />
            </div>
          </div>
          {partyCode && (
            <div class="remote-id">
              <div>
                <div class="stat-label">Party code</div>
                <div class="remote-id-value">{partyCode}</div>
              </div>
              <Action s={s} label="Copy" name="copy" onClick={() => w.run('copy', () => writeClipboardText(partyCode))} />
            </div>
          )}
        </div>
      )}
      <ActionRow>
        {connected && <Action s={s} label="Continue" next name="move" onClick={() => w.run('move', () => w.next())} />}
        <Action s={s} label="I’ll finish squad setup later" name="later"
          onClick={() => w.run('later', () => w.go('quest-choice'))} />
      </ActionRow>
    </>
  );
}

const questOff = (c: StepProps['s']['config']) => ({ ...c, enableQuestTracking: false });

export function QuestChoiceStep({ w, s }: StepProps) {
  return (
    <>
      <Lead>Skelda can mark quests you complete in raid on your TarkovTracker account, read from the game’s logs.</Lead>
      <ActionRow>
        <Action s={s} label="Set up quest tracking" next name="yes"
          onClick={() => w.run('yes', () => w.go('tracker-site', { progress: { questChoice: 'yes' } }))} />
        <Action s={s} label="Not now" name="move"
          onClick={() => w.run('move', () => w.go('preferences', { progress: { questChoice: 'no' }, config: questOff }))} />
      </ActionRow>
    </>
  );
}

const trackerHost = (() => {
  try { return new URL(tarkovTrackerApiPage).host; } catch { return 'TarkovTracker'; }
})();

export function TrackerSiteStep({ w, s }: StepProps) {
  const [opened, setOpened] = useState(false);
  const open = () => w.run('site', async () => {
    await api.openURL(tarkovTrackerApiPage);
    setOpened(true);
  });
  return (
    <>
      <Lead>Create an API token with the <strong>Get Progress</strong> and <strong>Write Progression</strong> permissions.
        Skelda reads your progress with Get Progress and marks the quests you finish in raid with Write Progression,
        so a token without Write Progression is refused.</Lead>
      <ActionRow>
        <Action s={s} label="Open TarkovTracker API settings ↗" next={!opened} name="site" onClick={open} />
      </ActionRow>
      <ClickGuide title={trackerHost} highlight={2} items={[
        ['Settings → API', 'Sign in, open Settings and go to the API section.'],
        ['New API token / Create token', 'Give it a note such as “Skelda”.'],
        ['Game mode + Get Progress', 'Pick the game mode you play and tick Get Progress and Write Progression.'],
        ['Create → Copy', 'Create the token and copy it.'],
        ['Return to Skelda', 'Paste it on the next step.'],
      ]} />
      <ActionRow>
        <Action s={s} label="I have copied my token" next={opened} disabled={!opened} name="move"
          onClick={() => w.run('move', () => w.next())} />
        <Action s={s} label="Skip quest tracking" name="skip"
          onClick={() => w.run('skip', () => w.go('preferences', { progress: { questChoice: 'no' }, config: questOff }))} />
      </ActionRow>
    </>
  );
}

export function TrackerTokenStep({ w, s }: StepProps) {
  const token = s.config.tarkovTrackerToken;
  const mode = s.config.tarkovTrackerGameMode === 'pve' ? 'pve' : 'pvp';
  const edit = (change: Partial<StepProps['s']['config']>) =>
    w.patch((c) => ({ config: { ...c.config, ...change }, tokenValidated: false }));
  const paste = () => w.run('paste', async () => edit({ tarkovTrackerToken: (await readClipboardText()).trim() }));
  const validate = () => w.run('validate', async () => {
    w.patch((c) => ({
      tokenValidated: false,
      config: {
        ...c.config, tarkovTrackerToken: c.config.tarkovTrackerToken.trim(),
        tarkovTrackerUrl: c.config.tarkovTrackerUrl || tarkovTrackerUrl, enableQuestTracking: false,
      },
    }));
    await w.saveProgress();
    await api.validateQuestToken();
    w.patch((c) => ({ tokenValidated: true, config: { ...c.config, enableQuestTracking: true } }));
  });
  return (
    <>
      <Lead>Paste the token you created. Skelda checks it with TarkovTracker before turning quest tracking on.</Lead>
      <div class="field">
        <label for="wizard-token">TarkovTracker API token</label>
        <div class="input-row">
          <input id="wizard-token" class="input" type="password" autoComplete="off" value={token}
            disabled={s.busy !== null} onInput={(e) => edit({ tarkovTrackerToken: (e.target as HTMLInputElement).value })} />
          <Action s={s} label="Paste token" name="paste" onClick={paste} />
        </div>
      </div>
      <div class="field">
        <label for="wizard-mode">Game mode</label>
        <select id="wizard-mode" class="select" value={mode} disabled={s.busy !== null}
          onChange={(e) => edit({ tarkovTrackerGameMode: (e.target as HTMLSelectElement).value })}>
          <option value="pvp">PvP</option>
          <option value="pve">PvE</option>
        </select>
      </div>
      {s.tokenValidated && (
        <ResultBox ok title="✓ Token validated" testId="token-result">
          <p>Quest tracking will be enabled when you finish setup.</p>
        </ResultBox>
      )}
      <ActionRow>
        {s.tokenValidated
          ? <Action s={s} label="Enable quest tracking and continue" next name="move" onClick={() => w.run('move', () => w.next())} />
          : <Action s={s} label="Validate token" next disabled={!token.trim()} name="validate" busyLabel="Validating…" onClick={validate} />}
        <Action s={s} label="Set up quests later" name="later"
          onClick={() => w.run('later', () => w.go('preferences', { progress: { questChoice: 'no' }, config: questOff }))} />
      </ActionRow>
    </>
  );
}

export function PreferencesStep({ w, s }: StepProps) {
  return (
    <>
      <Lead>Choose whether tracking starts by itself. You can change this later in Settings.</Lead>
      <div class="preference-list">
        <Check label="Start tracking automatically when Skelda launches." checked={s.startOnLaunch} disabled={s.busy !== null}
          onChange={(value) => w.patch({ startOnLaunch: value })} />
        <Check label="Start or keep tracking running when I finish." checked={s.startNow} disabled={s.busy !== null}
          onChange={(value) => w.patch({ startNow: value })} />
      </div>
      <p class="note">Existing screenshots are not replayed by this walkthrough. Each new in-game screenshot supplies a fresh position.</p>
      <ActionRow>
        <Action s={s} label="Review my setup" next name="move" onClick={() => w.run('move', () => w.next())} />
      </ActionRow>
    </>
  );
}

export function ReviewStep({ w, s }: StepProps) {
  const facts = w.facts(s);
  return (
    <>
      <table class="review" data-testid="review">
        <tbody>
          {reviewRows(s.progress, facts, s.startOnLaunch).map(([item, value]) => (
            <tr><th scope="row">{item}</th><td>{value}</td></tr>
          ))}
        </tbody>
      </table>
      {reviewNotes(s.progress, facts).map((note) => <p class="note">{note}</p>)}
      <ActionRow>
        <Action s={s} label="Finish setup" next name="finish" busyLabel="Finishing…" onClick={w.finish} />
      </ActionRow>
    </>
  );
}
