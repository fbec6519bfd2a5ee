// A peer on the local network floods the hosted party server with malformed frames for 20 s and never reads
// (answering pings with unsolicited pongs all the while). The host's resident memory stays within 32 MiB of
// where it started, and a member's positions keep reaching the host meanwhile. Prints the figures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { tempDir, startSkelda, launchBrowser, openBridge } from '../lib/skelda.js';
import { startRemoteControl, waitFor } from '../lib/remote_control.js';

const floodMs = 20000;
const limitKiB = 32 * 1024;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function rssKiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.match(/(\d+)/)[1]);
}

function connect(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

test('a peer flooding the party server without reading leaves the host\'s memory bounded', async (t) => {
  const tmp = tempDir();
  const shots = path.join(tmp.dir, 'customs');
  mkdirSync(shots);
  writeFileSync(path.join(tmp.dir, 'config.json'), JSON.stringify({
    remoteId: 'HST1', screenshotDir: shots, logsDir: path.join(tmp.dir, 'nologs'),
    partySettings: { enabled: true, displayName: 'Host' },
  }));
  const remote = await startRemoteControl();
  const app = await startSkelda({ configDir: tmp.dir, env: { SKELDA_WEBMAP_REMOTE_URL: remote.url } });
  const { page, call } = await openBridge(browser, app.url);
  let member;
  let flooder;
  try {
    await page.evaluate(() => {
      window.positions = [];
      window.skelda.on('party:positionReceived', (data) => window.positions.push(data));
    });
    const positions = () => page.evaluate(() => window.positions.length);
    assert.equal(await call('StartIntegration'), null);
    const code = await call('StartPartyServer');
    const { port } = await call('GetPartyServerInfo');
    const partyUrl = `ws://127.0.0.1:${port}/party`;

    member = await connect(partyUrl);
    const heard = [];
    member.on('message', (data) => heard.push(JSON.parse(String(data))));
    member.send(JSON.stringify({ type: 'join', data: { partyCode: code, remoteId: 'MEM2', displayName: 'Member' } }));
    await waitFor(() => heard.some((m) => m.type === 'welcome'), 'the member\'s welcome');
    let step = 0;
    const sendPosition = () => member.send(JSON.stringify({ type: 'position',
      data: { map: 'customs', position: { x: step++, y: 0, z: 0, rotation: 0 } } }));
    sendPosition();
    await waitFor(async () => (await positions()) === 1, 'the member\'s first position at the host');

    const pid = app.child.pid;
    const before = rssKiB(pid);
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)); }, 200);
    const mover = setInterval(sendPosition, 1000);

    // The flood: tiny frames that are not JSON, as fast as the socket takes them, never reading an answer.
    flooder = await connect(partyUrl);
    flooder._socket.pause();
    const pongs = setInterval(() => { if (flooder.readyState === WebSocket.OPEN) flooder.pong(); }, 1000);
    let frames = 0;
    let endedBy = 'the flood running its time';
    flooder.once('close', () => { endedBy = 'the host ending the connection'; });
    const until = Date.now() + floodMs;
    while (Date.now() < until && flooder.readyState === WebSocket.OPEN) {
      if (flooder.bufferedAmount > 1 << 20) {
        await new Promise((resolve) => setTimeout(resolve, 5));
        continue;
      }
      for (let i = 0; i < 500; i++) flooder.send('x');
      frames += 500;
      await new Promise((resolve) => setImmediate(resolve));
    }
    clearInterval(pongs);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    clearInterval(mover);
    clearInterval(sampler);
    peak = Math.max(peak, rssKiB(pid));

    const received = await positions();
    const growth = peak - before;
    t.diagnostic(`flood: ${frames} frames in ${floodMs / 1000} s, ended by ${endedBy}; host resident ${before} KiB before, ` +
      `${peak} KiB at most, growth ${growth} KiB (limit ${limitKiB} KiB); member positions at the host: ${received}`);
    assert.ok(frames > 10000, `only ${frames} frames were sent`);
    assert.ok(growth < limitKiB, `the host grew by ${growth} KiB`);
    // One position a second for 21 s, beyond the first: the member was served throughout.
    assert.ok(received >= 15, `${received} positions reached the host`);
    const answers = heard.filter((m) => m.type === 'error');
    assert.deepEqual(answers, []);
  } finally {
    flooder?.terminate();
    member?.terminate();
    await page.close();
    await app.stop();
    await remote.close();
    tmp.remove();
  }
});
