// The addon built with an in-process device service: metrics samples and
// video frames reach JavaScript, exceptions of callbacks reach the caller,
// and launch failures reach the error log.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, fakeAdb, inProcess, load, scratch, useFakeAdb } from './support.mjs';

const N = load();

test('metrics samples reach the callback as (seconds, counter, process or null, value)', async (t) => {
  useFakeAdb(scratch(t), ['start print 43125', 'forward print 51234']);
  N.initialize(fakeAdb, '/desktop/TessarineService');
  N.setMetricsTraceConfig(Buffer.from('config'));
  N.setAdbDevice('HEADSET');
  const samples = [];
  assert.ok(await eventually(() => {
    N.processMetrics(0, function (...args) {
      assert.equal(this, globalThis);
      samples.push(args);
    });
    return samples.length > 0;
  }));
  assert.deepEqual(samples.slice(0, 3), [[2, 'cpu', null, 2], [3, 'cpu', null, 3], [4, 'cpu', 'game', 4]]);
});

test('an exception thrown by a metrics callback reaches the caller as it is', async () => {
  N.clearMetricsTraceConfig();
  N.setMetricsTraceConfig(Buffer.from('again'));
  const error = new RangeError('from the callback');
  let calls = 0;
  assert.ok(await eventually(() => {
    try {
      N.processMetrics(0, () => { ++calls; throw error; });
    } catch (e) {
      assert.equal(e, error);
      return true;
    }
    return false;
  }));
  assert.equal(calls, 1);
});

test('video frames are drawn into the Buffer, and a snapshot shows a past one', async () => {
  N.setVideoConfig(320, 240, 1000000, 10);
  const frame = Buffer.alloc(320 * 240 * 4);
  assert.ok(await eventually(() => {
    N.fetchVideoFrame(frame, 320, 240);
    return frame.some((b) => b !== 0);
  }));
  // Opaque pixels, as RGBA from the decoder.
  assert.equal(frame[3], 255);
  // Once the history holds a few seconds, a snapshot at 2.5 s; asked once,
  // as each request starts its decoding anew.
  await new Promise((r) => setTimeout(r, 1500));
  N.setVideoSnapshot(2.5);
  const still = Buffer.alloc(64 * 48 * 4);
  assert.ok(await eventually(() => {
    N.fetchVideoSnapshotFrame(still, 64, 48);
    return still.some((b) => b !== 0);
  }));
  N.clearVideoSnapshot();
  N.clearAdbDevice();
});

test('a launch that fails by an exception is logged; a throwing log callback keeps the lines', (t) => {
  const dir = scratch(t);
  fs.writeFileSync(`${dir}/scenario`, 'start print 43125\nforward print 51234\n');
  const { value } = inProcess(`
    N.initialize(process.env.TESSARINE_FAKE_ADB, '/desktop/TessarineService');
    N.setAdbDevice('HEADSET');
    const lines = [];
    for (let i = 0; i < 400 && lines.length === 0; ++i) {
      await new Promise((r) => setTimeout(r, 20));
      let thrown = null;
      try { N.processLogError(() => { throw new Error('no thanks'); }); } catch (e) { thrown = e.message; }
      if (thrown === null) continue;
      N.processLogError((line) => lines.push(line));
      lines.push(thrown);
    }
    N.processLogInfo(() => { throw new Error('no info lines expected'); });
    return lines;`, {
    TESSARINE_TEST_CONNECT_FAILS: '1',
    FAKE_ADB_LOG: `${dir}/log`,
    FAKE_ADB_SCENARIO: `${dir}/scenario`,
  });
  assert.equal(value[0], 'Launching the service on HEADSET failed: no service here');
  assert.equal(value.at(-1), 'no thanks');
});

test('setVideoConfig\'s numbers reach the video subscription as width, height and bit rate, 16 bits each for the size', (t) => {
  const dir = scratch(t);
  fs.writeFileSync(`${dir}/scenario`, 'start print 43125\nforward print 51234\n');
  const log = `${dir}/subscriptions`;
  const { value } = inProcess(`
    const fs = require('node:fs');
    N.initialize(process.env.TESSARINE_FAKE_ADB, '/desktop/TessarineService');
    N.setAdbDevice('HEADSET');
    const lines = () => (fs.existsSync(process.env.TESSARINE_TEST_SUBSCRIPTIONS)
      ? fs.readFileSync(process.env.TESSARINE_TEST_SUBSCRIPTIONS, 'utf8').split('\\n').filter((l) => l) : []);
    const seen = [];
    for (const args of [[1280, 720, 4000000, 10], [70000, 720, 4000000, 10]]) {
      N.setVideoConfig(...args);
      for (let i = 0; i < 500 && lines().length === seen.length; ++i) await new Promise((r) => setTimeout(r, 20));
      seen.push(lines().at(-1));
    }
    N.clearAdbDevice();
    return seen;`, {
    TESSARINE_TEST_SUBSCRIPTIONS: log,
    FAKE_ADB_LOG: `${dir}/log`,
    FAKE_ADB_SCENARIO: `${dir}/scenario`,
  });
  assert.deepEqual(value, ['1280 720 4000000', '4464 720 4000000']);
});

test('setVideoConfig\'s fourth number is the history in seconds: a snapshot reaches back to the start of the stream', (t) => {
  // Red, green, then blue, a second each. Once blue shows, the packets of the
  // first second are over two seconds older than the newest: a ten-second
  // history still holds them.
  const dir = scratch(t);
  fs.writeFileSync(`${dir}/scenario`, 'start print 43125\nforward print 51234\n');
  const { value } = inProcess(`
    const pause = () => new Promise((r) => setTimeout(r, 20));
    const colour = (b) => {
      const sums = [0, 0, 0];
      for (let i = 0; i < b.length; i += 4) for (let c = 0; c < 3; ++c) sums[c] += b[i + c];
      return b.some((x) => x !== 0) ? ['red', 'green', 'blue'][sums.indexOf(Math.max(...sums))] : 'nothing';
    };
    N.initialize(process.env.TESSARINE_FAKE_ADB, '/desktop/TessarineService');
    N.setVideoConfig(320, 240, 1000000, 10);
    N.setAdbDevice('HEADSET');
    const frame = Buffer.alloc(32 * 24 * 4);
    for (let i = 0; i < 500 && colour(frame) !== 'blue'; ++i) { await pause(); N.fetchVideoFrame(frame, 32, 24); }
    N.setVideoSnapshot(0.5);
    const still = Buffer.alloc(32 * 24 * 4);
    for (let i = 0; i < 500 && colour(still) === 'nothing'; ++i) { await pause(); N.fetchVideoSnapshotFrame(still, 32, 24); }
    N.clearVideoSnapshot();
    N.clearAdbDevice();
    return [colour(frame), colour(still)];`, {
    TESSARINE_TEST_VIDEO: path.join(path.dirname(process.env.TESSARINE_TEST_VIDEO), 'colours.h264'),
    FAKE_ADB_LOG: `${dir}/log`,
    FAKE_ADB_SCENARIO: `${dir}/scenario`,
  });
  assert.deepEqual(value, ['blue', 'red']);
});
