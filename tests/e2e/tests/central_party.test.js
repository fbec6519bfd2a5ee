// Two running copies on one central party service: they become friends, one creates a party and
// invites the other, a screenshot on the invited one reaches the creator, and leaving and
// disconnecting show in both copies' states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from '../lib/skelda.js';
import { waitFor } from '../lib/remote_control.js';
import { startPlayer } from '../lib/player.js';
import { startCentralParty } from '../lib/central_party.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const events = ['centralParty:registered', 'centralParty:friendRequest', 'centralParty:friendAdded',
  'centralParty:created', 'centralParty:invite', 'centralParty:joined', 'centralParty:memberJoined',
  'centralParty:positionUpdate', 'centralParty:memberLeft', 'centralParty:left', 'centralParty:friendOffline',
  'centralParty:disconnected'];

test('friends share a central party and a screenshot on one reaches the other', async () => {
  const service = await startCentralParty();
  const env = { SKELDA_CENTRAL_PARTY_URL: service.url };
  const anna = await startPlayer(browser, { remoteId: 'ANN1', displayName: 'Anna', events, env });
  const bert = await startPlayer(browser, { remoteId: 'BRT2', displayName: 'Bert', events, env });
  const count = async (player, name) => (await player.events(name)).length;
  try {
    await assert.rejects(anna.call('CreateCentralParty'), /not connected to party server/);
    assert.equal(await bert.call('StartIntegration'), null);
    for (const player of [anna, bert]) {
      assert.equal(await player.call('ConnectToPartyServer', ''), null);
      await waitFor(async () => (await player.call('GetCentralPartyStatus')).registered, 'registration');
    }
    const annaId = (await anna.call('GetCentralPartyStatus')).clientId;
    const bertId = (await bert.call('GetCentralPartyStatus')).clientId;
    assert.equal((await anna.call('GetCentralPartyStatus')).serverUrl, service.url);

    assert.equal(await anna.call('AddFriend', bertId), null);
    await waitFor(async () => await count(bert, 'centralParty:friendRequest') === 1, 'the friend request');
    assert.equal((await bert.events('centralParty:friendRequest'))[0].displayName, 'Anna');
    assert.equal(await bert.call('AcceptFriendRequest', annaId), null);
    await waitFor(async () => await count(anna, 'centralParty:friendAdded') === 1, 'the new friend');

    await anna.call('CreateCentralParty');
    await waitFor(async () => (await anna.call('GetCentralPartyStatus')).inParty, 'the new party');
    const code = (await anna.call('GetCentralPartyStatus')).partyCode;
    assert.equal(await anna.call('InviteFriendToParty', bertId), null);
    await waitFor(async () => await count(bert, 'centralParty:invite') === 1, 'the invitation');
    assert.deepEqual((await bert.call('GetPendingInvites')).map((i) => i.partyCode), [code]);
    assert.equal(await bert.call('AcceptPartyInvite', code), null);
    await waitFor(async () => await count(bert, 'centralParty:joined') === 1, 'Bert in the party');
    await waitFor(async () => await count(anna, 'centralParty:memberJoined') === 1, 'Anna to see Bert join');
    const bertStatus = await bert.call('GetCentralPartyStatus');
    assert.deepEqual({ inParty: bertStatus.inParty, partyCode: bertStatus.partyCode, isHost: bertStatus.isHost },
      { inParty: true, partyCode: code, isHost: false });
    assert.equal((await anna.call('GetCentralPartyStatus')).memberCount, 2);
    assert.deepEqual(await bert.call('GetPendingInvites'), []);

    bert.takeScreenshot();
    await waitFor(() => bert.mapMoved(), 'Bert\'s web map to move');
    await waitFor(async () => await count(anna, 'centralParty:positionUpdate') === 1, 'Bert\'s position at Anna');
    const [update] = await anna.events('centralParty:positionUpdate');
    assert.equal(update.clientId, bertId);
    assert.equal(update.remoteId, 'BRT2');
    assert.equal(update.displayName, 'Bert');
    assert.deepEqual({ x: update.position.x, y: update.position.y, z: update.position.z },
      { x: 120.5, y: 4.25, z: -310.75 });
    const bertSeen = (await anna.call('GetCentralPartyMembers')).find((m) => m.clientId === bertId);
    assert.equal(bertSeen.position.x, 120.5);

    assert.equal(await bert.call('LeaveCentralParty'), null);
    await waitFor(async () => await count(bert, 'centralParty:left') === 1, 'Bert out of the party');
    await waitFor(async () => await count(anna, 'centralParty:memberLeft') === 1, 'Anna to see Bert leave');
    assert.equal((await bert.call('GetCentralPartyStatus')).inParty, false);
    assert.equal((await anna.call('GetCentralPartyStatus')).memberCount, 1);

    assert.equal(await bert.call('DisconnectFromPartyServer'), null);
    await waitFor(async () => await count(anna, 'centralParty:friendOffline') === 1, 'Anna to see Bert go offline');
    assert.equal((await bert.call('GetCentralPartyStatus')).connected, false);
    assert.equal(await count(bert, 'centralParty:disconnected'), 1);
    await assert.rejects(bert.call('DisconnectFromPartyServer'), /not connected to party server/);
    assert.equal((await anna.call('GetCentralPartyStatus')).connected, true);
  } finally {
    await bert.stop();
    await anna.stop();
    await service.stop();
  }
});
