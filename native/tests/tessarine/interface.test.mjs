// The module's exports, the state errors and every function's argument
// checks and conversions that show without a device service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { inProcess, load, scratch } from './support.mjs';

const NAMES = [
  'initialize', 'processLogInfo', 'processLogError', 'clearAdbDevice', 'setAdbDevice', 'setAdbPath',
  'clearMetricsTraceConfig', 'setMetricsTraceConfig', 'processMetrics', 'clearVideoConfig', 'setVideoConfig',
  'fetchVideoFrame', 'clearVideoSnapshot', 'setVideoSnapshot', 'fetchVideoSnapshotFrame',
];

function throwsType(fn, message) {
  assert.throws(fn, (e) => e instanceof TypeError && e.message === message, message);
}

const N = load();

test('exports fifteen anonymous functions in order', () => {
  assert.deepEqual(Object.keys(N), NAMES);
  for (const name of NAMES) {
    assert.equal(typeof N[name], 'function');
    assert.equal(N[name].name, '');
  }
});

test('before initialize every other function throws "Native not initialized", whatever its arguments', () => {
  for (const name of NAMES.slice(1)) {
    throwsType(() => N[name](), 'Native not initialized');
    throwsType(() => N[name]('wrong', 1, {}, null, 5), 'Native not initialized');
  }
});

test('a failed initialize leaves the addon uninitialized; a correct one succeeds once', () => {
  throwsType(() => N.initialize(1, '/svc'), 'Native initialization arguments are incorrect');
  throwsType(() => N.initialize('/adb'), 'Native initialization arguments are incorrect');
  throwsType(() => N.initialize('/adb', '/svc', 'extra'), 'Native initialization arguments are incorrect');
  throwsType(() => N.setAdbPath('/adb'), 'Native not initialized');
  assert.equal(N.initialize('/nonexistent/adb', '/svc'), undefined);
  throwsType(() => N.initialize('/adb', '/svc'), 'Native already initialized');
  throwsType(() => N.initialize(1), 'Native already initialized');
});

test('wrong arguments throw the function\'s own TypeError', () => {
  const fn = () => {};
  const cases = [
    ['processLogInfo', [], 'Native processLogInfo arguments are incorrect'],
    ['processLogInfo', ['x'], 'Native processLogInfo arguments are incorrect'],
    ['processLogError', [fn, fn], 'Native processLogError arguments are incorrect'],
    ['clearAdbDevice', [undefined], 'Native clearAdbDevice() arguments are incorrect'],
    ['setAdbDevice', ['a', 'b'], 'Native setAdbDevice arguments are incorrect'],
    ['setAdbDevice', [1], 'Native setAdbDevice arguments are incorrect'],
    ['setAdbPath', [], 'Native setAdbPath arguments are incorrect'],
    ['clearMetricsTraceConfig', [0], 'Native clearMetricsTraceConfig() arguments are incorrect'],
    ['setMetricsTraceConfig', ['bytes'], 'Native setMetricsTraceConfig arguments are incorrect'],
    ['setMetricsTraceConfig', [new ArrayBuffer(4)], 'Native setMetricsTraceConfig arguments are incorrect'],
    ['processMetrics', ['100', fn], 'Native processMetrics arguments are incorrect'],
    ['processMetrics', [100], 'Native processMetrics arguments are incorrect'],
    ['clearVideoConfig', [1], 'Native clearVideoConfig arguments are incorrect'],
    ['setVideoConfig', [1280, 720, 4000000], 'Native setVideoConfig arguments are incorrect'],
    ['setVideoConfig', [1280, 720, 4000000, '10'], 'Native setVideoConfig arguments are incorrect'],
    ['fetchVideoFrame', [Buffer.alloc(48), 4], 'Native fetchVideoFrame arguments are incorrect'],
    ['fetchVideoFrame', [[0, 0, 0, 0], 1, 1], 'Native fetchVideoFrame arguments are incorrect'],
    ['clearVideoSnapshot', [null], 'Native clearVideoSnapshot arguments are incorrect'],
    ['setVideoSnapshot', ['1.5'], 'Native setVideoSnapshot arguments are incorrect'],
    ['setVideoSnapshot', [1n], 'Native setVideoSnapshot arguments are incorrect'],
    ['fetchVideoSnapshotFrame', [Buffer.alloc(4), 1, 1, 1], 'Native fetchVideoSnapshotFrame arguments are incorrect'],
  ];
  for (const [name, args, message] of cases) throwsType(() => N[name](...args), message);
});

test('a Buffer shorter than width × height × 4 is refused untouched', () => {
  for (const name of ['fetchVideoFrame', 'fetchVideoSnapshotFrame']) {
    const message = `Native ${name} arguments are incorrect`;
    const cases = [
      [47, 4, 3],
      [0, 1, 1],
      // 65535 × 65535 × 4 needs 64 bits; a 32-bit product would wrap to a few bytes.
      [16, 65535, 65535],
      // The sizes keep their low 16 bits: 70000 is 4464.
      [4464 * 4 - 1, 70000, 1],
    ];
    for (const [length, w, h] of cases) {
      const buffer = Buffer.alloc(length, 0xab);
      throwsType(() => N[name](buffer, w, h), message);
      assert.ok(buffer.every((b) => b === 0xab), `${name} ${length} ${w}x${h} wrote`);
    }
  }
});

test('frame functions without a picture clear exactly width × height × 4 bytes', () => {
  for (const name of ['fetchVideoFrame', 'fetchVideoSnapshotFrame']) {
    const buffer = Buffer.alloc(4 * 3 * 4 + 5, 0xab);
    assert.equal(N[name](buffer, 4, 3), undefined);
    assert.ok(buffer.subarray(0, 48).every((b) => b === 0));
    assert.ok(buffer.subarray(48).every((b) => b === 0xab));
    const wide = Buffer.alloc(4464 * 4, 0xab);
    N[name](wide, 70000, 1);
    assert.ok(wide.every((b) => b === 0));
    const empty = Buffer.alloc(0);
    N[name](empty, 0, 0);
    const untouched = Buffer.alloc(8, 0xab);
    N[name](untouched, 0, 0);
    assert.ok(untouched.every((b) => b === 0xab));
  }
});

test('snapshot times that are not finite or do not fit 64-bit nanoseconds are refused', () => {
  const message = 'Native setVideoSnapshot arguments are incorrect';
  for (const t of [NaN, Infinity, -Infinity, 1e10, -1e10, Number.MAX_VALUE]) {
    throwsType(() => N.setVideoSnapshot(t), message);
  }
  for (const t of [1.5, -0.25, 0, 9.2e9, -9.2e9]) assert.equal(N.setVideoSnapshot(t), undefined);
});

test('without a device the functions do nothing and call no callback', () => {
  const never = () => assert.fail('called');
  assert.equal(N.processMetrics(100, never), undefined);
  assert.equal(N.processLogInfo(never), undefined);
  assert.equal(N.processLogError(never), undefined);
  assert.equal(N.setMetricsTraceConfig(Buffer.from('abc')), undefined);
  assert.equal(N.setVideoConfig(1280, 720, 4000000, 10), undefined);
  assert.equal(N.setVideoConfig(70000, 720, 4000000, 4294967295), undefined);
  assert.equal(N.clearVideoConfig(), undefined);
  assert.equal(N.clearMetricsTraceConfig(), undefined);
  assert.equal(N.clearVideoSnapshot(), undefined);
  assert.equal(N.clearAdbDevice(), undefined);
  assert.equal(N.setAdbPath('/another/adb'), undefined);
});

test('the environment clean-up frees the addon: afterwards it is uninitialized again', () => {
  // The worker stays alive until it is terminated: one that ended by itself
  // could clean up before the main thread's first call.
  const { value } = inProcess(`
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON);
      m.exports.initialize('/nonexistent/adb', '/svc');
      m.exports.setAdbDevice('HEADSET');
      require('node:worker_threads').parentPort.postMessage('ready');
      setInterval(() => {}, 1 << 30);\`, { eval: true });
    await new Promise((r) => w.once('message', r));
    let during;
    try { N.initialize('/a', '/b'); } catch (e) { during = e.message; }
    await w.terminate();
    const after = [];
    for (const f of ['setAdbPath', 'clearAdbDevice', 'fetchVideoFrame']) {
      try { N[f]('x'); after.push('no error'); } catch (e) { after.push(e.message); }
    }
    N.initialize('/nonexistent/adb', '/svc');
    return { during, after };`);
  assert.equal(value.during, 'Native already initialized');
  assert.deepEqual(value.after, Array(3).fill('Native not initialized'));
});

test('an environment\'s clean-up waits for the calls of another environment inside the state', () => {
  // A worker calls into the addon without pause while other workers load it
  // and end; each of their clean-ups frees the state, which the main thread
  // then sets up again. The busy worker sees the state or its absence, never
  // a freed one.
  const { value } = inProcess(`
    const { Worker } = require('node:worker_threads');
    N.initialize('/nonexistent/adb', '/svc');
    const busy = new Worker(\`
      const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON); const N = m.exports;
      const { parentPort } = require('node:worker_threads');
      const frame = Buffer.alloc(64 * 64 * 4);
      const calls = [() => N.setAdbDevice('A' + (Date.now() % 3)), () => N.fetchVideoFrame(frame, 64, 64),
        () => N.setVideoConfig(64, 64, 100000, 1), () => N.setMetricsTraceConfig(Buffer.from('c')),
        () => N.clearVideoConfig(), () => N.setAdbPath('/x'), () => N.clearAdbDevice()];
      const errors = new Set();
      let count = 0;
      parentPort.postMessage('started');
      parentPort.once('message', () => {
        for (const f of calls) { try { f(); } catch (e) { errors.add(e.message); } }
        parentPort.postMessage({ count, errors: [...errors] });
        process.exit(0);
      });
      const spin = () => {
        const end = Date.now() + 20;
        while (Date.now() < end) {
          for (const f of calls) { try { f(); } catch (e) { errors.add(e.message); } ++count; }
        }
        setImmediate(spin);
      };
      spin();\`, { eval: true });
    await new Promise((r) => busy.once('message', r));
    for (let i = 0; i < 8; ++i) {
      const w = new Worker("const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON);", { eval: true });
      await new Promise((r) => w.once('exit', r));
      try { N.initialize('/nonexistent/adb', '/svc'); } catch (e) { if (e.message !== 'Native already initialized') throw e; }
      await new Promise((r) => setTimeout(r, 10));
    }
    const result = new Promise((r) => busy.once('message', r));
    busy.postMessage('report');
    return await result;`);
  assert.ok(value.count > 0);
  for (const e of value.errors) assert.equal(e, 'Native not initialized');
});

test('another environment\'s calls do not wait while a clean-up ends the event-base thread', (t) => {
  // A worker's state is busy in a launch whose five adb commands take over a
  // second each. Its clean-up must wait for that thread to end; a call from
  // the main thread meanwhile finds the state gone at once, long before the
  // launch has come to its last command.
  const dir = scratch(t);
  fs.writeFileSync(`${dir}/log`, '');
  fs.writeFileSync(`${dir}/scenario`, ['killall', 'push', 'chmod', 'start', 'rm'].map((c) => `${c} sleep 1.2\n`).join(''));
  const { value } = inProcess(`
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const commands = () => fs.readFileSync(process.env.FAKE_ADB_LOG, 'utf8').split('\\n').filter((l) => l)
      .map((l) => l.split('\\t')[3]);
    const w = new Worker(\`
      const m = { exports: {} }; process.dlopen(m, process.env.QLIX_ADDON);
      m.exports.initialize(process.env.TESSARINE_FAKE_ADB, '/desktop/TessarineService');
      m.exports.setAdbDevice('HEADSET');
      setInterval(() => {}, 1 << 30);\`, { eval: true });
    while (!commands().includes('killall')) await new Promise((r) => setTimeout(r, 10));
    const ended = w.terminate();
    let message;
    for (;;) {
      try { N.setAdbPath('/x'); } catch (e) { message = e.message; break; }
      await new Promise((r) => setImmediate(r));
    }
    const seen = commands();
    await ended;
    return { message, seen, all: commands() };`, {
    FAKE_ADB_LOG: `${dir}/log`,
    FAKE_ADB_SCENARIO: `${dir}/scenario`,
  });
  assert.equal(value.message, 'Native not initialized');
  // The worker's clean-up finished the launch before it ended.
  assert.ok(value.all.includes('rm'), value.all.join(' '));
  assert.ok(!value.seen.includes('rm'), `the call waited for the launch: ${value.seen.join(' ')}`);
});
