// The addon driving the fake adb from its event-base thread: the launch
// sequence for the selected device, relaunches while no client exists, the
// adb path changing, and clean shutdown with a session running.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, fakeAdb, inProcess, load, scratch, useFakeAdb } from './support.mjs';

const SEQUENCE = [
  'shell killall TessarineService',
  'push /desktop/TessarineService /data/local/tmp/TessarineService',
  'shell chmod +x /data/local/tmp/TessarineService',
  'shell /data/local/tmp/TessarineService',
  'shell rm /data/local/tmp/TessarineService',
  'forward tcp:0 tcp:43125',
];

const N = load();

test('a selected device is launched on, again every second while no client exists', async (t) => {
  const dir = scratch(t);
  const calls = useFakeAdb(dir, ['start print   43125\\n', 'forward print 51234\\n']);
  N.initialize(fakeAdb, '/desktop/TessarineService');
  N.setAdbDevice('HEADSET');
  assert.ok(await eventually(() => calls().length >= 6));
  assert.deepEqual(calls().slice(0, 6), SEQUENCE.map((c) => ['HEADSET', c]));
  // Selecting it again keeps the session: no new launch starts at once.
  N.setAdbDevice('HEADSET');
  const started = Date.now();
  assert.ok(await eventually(() => calls().length >= 12));
  assert.ok(Date.now() - started > 500, 'the next launch waits for the heartbeat interval');
  assert.deepEqual(calls().slice(6, 12), SEQUENCE.map((c) => ['HEADSET', c]));

  // Another device: its launches take the old one's place.
  N.setAdbDevice('OTHER');
  assert.ok(await eventually(() => calls().some(([serial]) => serial === 'OTHER')));
  N.clearAdbDevice();
  // A launch under way finishes (each command is polled 100 ms apart).
  await new Promise((r) => setTimeout(r, 1000));
  const settled = calls().length;
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(calls().length, settled, 'no launch after clearAdbDevice');
});

test('a new adb path is used by the next launch', async (t) => {
  const dir = scratch(t);
  const calls = useFakeAdb(dir, []);
  const marker = path.join(dir, 'second-adb-ran');
  const second = path.join(dir, 'adb');
  fs.writeFileSync(second, `#!/bin/sh\ntouch '${marker}'\nexec '${fakeAdb}' "$@"\n`, { mode: 0o755 });
  N.setAdbPath('/nonexistent/adb');
  N.setAdbDevice('HEADSET');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(calls().length, 0, 'an adb that cannot be spawned runs nothing');
  N.setAdbPath(second);
  assert.ok(await eventually(() => fs.existsSync(marker) && calls().length >= 5));
  // No port printed: the start fails, rm still runs, no forward.
  assert.deepEqual(calls().slice(0, 5).map(([, c]) => c), SEQUENCE.slice(0, 5));
  N.clearAdbDevice();
});

test('strings reach adb as their complete UTF-8 text', async (t) => {
  const calls = useFakeAdb(scratch(t), []);
  const serial = 'h\u00e9adset \u2713 \u{1F600}';
  N.setAdbPath(fakeAdb);
  N.setAdbDevice(serial);
  assert.ok(await eventually(() => calls().length >= 1));
  assert.equal(calls()[0][0], serial);
  N.clearAdbDevice();
  await new Promise((r) => setTimeout(r, 1000));
});

test('the process ends promptly with a session running and a launch in progress', (t) => {
  const dir = scratch(t);
  const log = path.join(dir, 'calls.log');
  const scenario = path.join(dir, 'scenario');
  fs.writeFileSync(scenario, 'push sleep 0.5\n');
  const { value, ms } = inProcess(`
    N.initialize(process.env.TESSARINE_FAKE_ADB, '/desktop/TessarineService');
    N.setVideoConfig(640, 480, 2000000, 10);
    N.setMetricsTraceConfig(Buffer.from('config'));
    N.setAdbDevice('HEADSET');
    await new Promise((r) => setTimeout(r, 200));
    return 'done';`, { FAKE_ADB_LOG: log, FAKE_ADB_SCENARIO: scenario });
  assert.equal(value, 'done');
  assert.ok(ms < 10000, `took ${ms} ms`);
  // The launch under way when the process ended ran to its end, and nothing
  // was forwarded for a session that had gone.
  const commands = fs.readFileSync(log, 'utf8').split('\n').filter((l) => l).map((l) => l.split('\t').slice(2).join(' '));
  assert.deepEqual(commands, SEQUENCE.slice(0, 5));
});
