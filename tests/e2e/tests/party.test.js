// A local-network party between two running copies: one hosts, the other joins with the code, and a
// screenshot on the joiner moves its own web map and reaches the host as that member's position.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { startPlayer } from '../lib/player.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const events = ['party:serverStarted', 'party:joined', 'party:welcome', 'party:memberJoined', 'party:memberLeft',
  'party:positionReceived', 'party:left'];

test('a joiner\'s screenshot moves its web map and reaches the host with the joiner\'s name', async () => {
  const host = await startPlayer(browser, { remoteId: 'HST1', displayName: 'Hosting Hana', events });
  const joiner = await startPlayer(browser, { remoteId: 'JNR2', displayName: 'Joining Jo', events });
  try {
    await assert.rejects(joiner.call('JoinParty', 'ws://127.0.0.1:1/party', '123456'),
      /integration service must be running - start it on Dashboard first/);
    assert.equal(await host.call('StartIntegration'), null);
    assert.equal(await joiner.call('StartIntegration'), null);

    const code = await host.call('StartPartyServer');
    assert.match(code, /^\d{6}$/);
    assert.deepEqual(await host.events('party:serverStarted'), [{ partyCode: code }]);
    await assert.rejects(host.call('StartPartyServer'), /already hosting a party/);
    const info = await host.call('GetPartyServerInfo');
    assert.equal(info.isHosting, true);
    await waitFor(async () => (await host.events('party:welcome')).length === 1, 'the host in its own party');

    assert.equal(await joiner.call('JoinParty', `ws://127.0.0.1:${info.port}/party`, code), null);
    assert.deepEqual(await joiner.events('party:joined'), [{ partyCode: code }]);
    await waitFor(async () => (await host.events('party:memberJoined')).length === 1, 'the host to hear of the joiner');
    assert.deepEqual(await joiner.call('GetPartyStatus'),
      { active: true, isHost: false, partyCode: code, memberCount: 2, enabled: true });
    assert.deepEqual(await host.call('GetPartyStatus'),
      { active: true, isHost: true, partyCode: code, memberCount: 2, enabled: true });

    joiner.takeScreenshot();
    await waitFor(() => joiner.mapMoved(), 'the joiner\'s web map to move');
    await waitFor(async () => (await host.events('party:positionReceived')).length === 1, 'the position at the host');
    assert.equal(host.mapMoved(), false);
    const [received] = await host.events('party:positionReceived');
    assert.equal(received.remoteId, 'JNR2');
    assert.equal(received.displayName, 'Joining Jo');
    assert.deepEqual({ x: received.position.x, y: received.position.y, z: received.position.z },
      { x: 120.5, y: 4.25, z: -310.75 });
    const seen = (await host.call('GetPartyMembers')).find((m) => m.remoteId === 'JNR2');
    assert.equal(seen.displayName, 'Joining Jo');
    assert.equal(seen.lastPosition.x, 120.5);

    assert.equal(await joiner.call('LeaveParty'), null);
    await waitFor(async () => (await host.events('party:memberLeft')).length === 1, 'the host to see the joiner leave');
    assert.equal((await joiner.call('GetPartyStatus')).active, false);
    assert.equal(await host.call('StopPartyServer'), null);
    assert.equal((await host.call('GetPartyStatus')).active, false);
  } finally {
    await joiner.stop();
    await host.stop();
  }
});
