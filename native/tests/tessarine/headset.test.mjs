// The launch over Debian's adb client and server and the project's stand-in
// headset: the service program is pushed, started, removed and its port
// forwarded by the real adb, and the addon (over its in-process device
// service) reaches a client whose metrics arrive.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { eventually, load, scratch } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const harness = path.join(here, '..', '..', '..', 'tests', 'standin', 'harness.py');

async function startHeadset(t) {
  const child = spawn('python3', [harness, 'serve', '--fixture', path.join(here, 'headset.json')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(async () => {
    child.stdin.end();
    await new Promise((r) => child.once('exit', r));
  });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`stand-in harness ended (${code})`)));
  });
  return JSON.parse(line);
}

test('a launch over the real adb forwards the service port and yields a client', async (t) => {
  const headset = await startHeadset(t);
  const { serial, root } = headset.devices[0];
  // The addon's adb children find the harness's adb server and keys.
  process.env.ANDROID_ADB_SERVER_PORT = String(headset.adb_port);
  process.env.HOME = headset.home;
  const adb = (...args) => execFileSync(headset.adb, ['-s', serial, ...args], { encoding: 'utf8' });

  const service = path.join(scratch(t), 'TessarineService');
  fs.writeFileSync(service, '#!/system/bin/sh\n');
  const N = load();
  N.initialize(headset.adb, service);
  N.setMetricsTraceConfig(Buffer.from('config'));
  N.setAdbDevice(serial);
  const samples = [];
  assert.ok(await eventually(() => {
    N.processMetrics(0, (...args) => samples.push(args));
    return samples.length > 0;
  }, 20000), 'no metrics: the launch did not reach a client');
  assert.deepEqual(samples[0], [2, 'cpu', null, 2]);

  // adb bound a local port of its choice to the device port the start printed.
  const forwards = adb('forward', '--list').trim().split('\n').map((l) => l.split(' '));
  assert.equal(forwards.length, 1, adb('forward', '--list'));
  assert.equal(forwards[0][0], serial);
  assert.match(forwards[0][1], /^tcp:[1-9][0-9]*$/);
  assert.equal(forwards[0][2], 'tcp:43125');
  // The pushed program was removed again.
  assert.equal(fs.existsSync(path.join(root, 'data', 'local', 'tmp', 'TessarineService')), false);
  N.clearAdbDevice();
});
