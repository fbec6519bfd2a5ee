// The desktop window under Xvfb: title and size, the page from the embedded
// assets, a bound call and an event over the window's own transport, a PNG of
// the window, and shutdown when the window is closed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { tempDir, bridgeCall } from '../lib/skelda.js';
import { startXvfb, startWindow, findWindow, captureWindow, probeScript } from '../lib/window.js';

let xvfb;
before(async () => { xvfb = await startXvfb(); });
after(async () => { await xvfb?.stop(); });

test('the window shows the embedded page, carries calls and events, and shuts down when closed', async () => {
  const tmp = tempDir();
  const win = startWindow({ display: xvfb.display, configDir: tmp.dir, script: probeScript });
  try {
    const reports = await win.waitFor('the page to make its calls and see the event', ({ reports: r }) =>
      r.some((x) => x.paint) && r.some((x) => x.call === 'GetVersion') && r.some((x) => x.call === 'NoSuchMethod')
      && r.some((x) => x.event === 'log:added') && r.some((x) => x.call === 'ClipboardGetText')
      && r.some((x) => x.settled) && r);
    const paint = reports.find((r) => r.paint);
    assert.ok(paint.location.startsWith('skelda://skelda.localhost/'), paint.location);
    assert.equal(paint.title, 'Skelda');
    assert.doesNotMatch(win.output().stderr, /SECURITY ERROR|not allowed/);
    assert.ok(paint.bodyText > 0, 'the embedded page has content');
    assert.deepEqual(reports.find((r) => r.call === 'GetVersion').reply.result, '0.1.7');
    assert.equal(reports.find((r) => r.call === 'NoSuchMethod').reply.error, 'unknown method: NoSuchMethod');
    assert.equal(reports.find((r) => r.call === 'Info').reply.result, null);
    assert.equal(reports.find((r) => r.event).message, 'window-test event from the page');
    assert.equal(reports.find((r) => r.call === 'ClipboardGetText').reply.result, 'Skelda — clipboard ✓');

    const window = findWindow(xvfb.display, 'Skelda');
    assert.ok(window, 'a window titled "Skelda"');
    assert.equal(window.width, 1280);
    assert.equal(window.height, 800);
    const png = captureWindow(xvfb.display, window.id, 'window-1280x800.png');
    assert.ok(statSync(png).size > 1000);

    const url = win.output().stdout.match(/^bridge: (\S+)$/m)[1];
    assert.deepEqual(await bridgeCall(url, 'WindowQuit'), { id: 1, result: null });
    const { code } = await win.exited;
    assert.equal(code, 0);
    assert.match(win.output().stderr, /\[INFO\] Application shutting down/);
    assert.ok(existsSync(`${tmp.dir}/WebView`), 'the web view keeps its data in the data directory');
    assert.ok(JSON.parse(readFileSync(`${tmp.dir}/config.json`, 'utf8')).remoteId);
  } finally {
    if (win.child.exitCode === null) win.child.kill('SIGKILL');
    tmp.remove();
  }
});

test('SIGTERM closes the window like its close button', async () => {
  const tmp = tempDir();
  const win = startWindow({ display: xvfb.display, configDir: tmp.dir, script: probeScript });
  try {
    await win.waitFor('the page', ({ reports }) => reports.some((r) => r.call === 'GetVersion'));
    win.child.kill('SIGTERM');
    assert.equal((await win.exited).code, 0);
    assert.match(win.output().stderr, /\[INFO\] Application shutting down/);
  } finally {
    if (win.child.exitCode === null) win.child.kill('SIGKILL');
    tmp.remove();
  }
});

test('without a display skelda says so and carries on headless', async () => {
  const tmp = tempDir();
  const win = startWindow({ display: '', configDir: tmp.dir, script: '', env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  try {
    await win.waitFor('the bridge line', ({ stdout }) => /^bridge: http:\/\/127\.0\.0\.1:\d+\/\?token=\w+$/m.test(stdout));
    assert.equal(win.output().stderr.split('\n').filter((l) => l.includes('No display')).length, 1);
    win.child.kill('SIGTERM');
    assert.equal((await win.exited).code, 0);
  } finally {
    if (win.child.exitCode === null) win.child.kill('SIGKILL');
    tmp.remove();
  }
});
