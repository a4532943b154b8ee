// The whole road with the addon's own RPC client: the addon → Debian's adb
// (the harness's private server) → the stand-in headset → the Node stand-in
// of the on-device service, which plays the H.264 ramp and the trace
// fixture. Killing the service stand-in fails the heartbeat; the addon
// relaunches the service and metrics and video come back.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { eventually, load, scratch } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..', '..');
const harness = path.join(repo, 'tests', 'standin', 'harness.py');
const serviceStandin = path.join(repo, 'tests', 'rivet_standin', 'standin.js');
const video = process.env.TESSARINE_TEST_VIDEO;
const trace = process.env.TESSARINE_TEST_TRACE;

function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${what} ended (${code})`)));
  });
}

// The service stand-in on `port` (0: any); its events, one JSON object a
// line on stderr, are collected.
async function startService(dir, port) {
  const scenario = path.join(dir, 'streams.json');
  fs.writeFileSync(scenario, JSON.stringify({
    streams: {
      subscribeToVideo: { file: video, chunkBytes: 4096, repeat: true, intervalMs: 2 },
      subscribeToTrace: { file: trace, repeat: true, intervalMs: 100 },
    },
  }));
  const child = spawn(process.execPath, [serviceStandin, '--port', String(port), '--scenario', scenario], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const events = [];
  createInterface({ input: child.stderr }).on('line', (l) => {
    try { events.push(JSON.parse(l)); } catch { /* not an event */ }
  });
  const line = await firstLine(child, 'service stand-in');
  return { child, events, port: Number(line) };
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await gone;
}

async function startHeadset(t, fixture) {
  const child = spawn('python3', [harness, 'serve', '--fixture', fixture], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(async () => {
    child.stdin.end();
    await new Promise((r) => child.once('exit', r));
  });
  return JSON.parse(await firstLine(child, 'stand-in harness'));
}

// One request on the headset's control channel.
function control(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(`${JSON.stringify(request)}\n`));
    createInterface({ input: socket }).once('line', (l) => {
      socket.end();
      resolve(JSON.parse(l));
    });
    socket.once('error', reject);
  });
}

async function runningServices(controlPort) {
  const reply = await control(controlPort, { op: 'get', path: ['running'] });
  assert.ok(reply.ok, JSON.stringify(reply));
  return Object.keys(reply.value || {});
}

const nonZero = (buffer) => buffer.some((b) => b !== 0);

test('frames and metrics over the real client, and back after the service dies', async (t) => {
  assert.ok(video && trace, 'TESSARINE_TEST_VIDEO and TESSARINE_TEST_TRACE must name the fixtures');
  const dir = scratch(t);
  let service = await startService(dir, 0);
  t.after(() => stop(service.child));
  const fixture = path.join(dir, 'headset.json');
  fs.writeFileSync(fixture, JSON.stringify({
    programs: { '/data/local/tmp/TessarineService': { target: `127.0.0.1:${service.port}`, listen: 43125 } },
  }));
  const headset = await startHeadset(t, fixture);
  const { serial, control_port: controlPort } = headset.devices[0];
  process.env.ANDROID_ADB_SERVER_PORT = String(headset.adb_port);
  process.env.HOME = headset.home;

  const program = path.join(dir, 'TessarineService');
  fs.writeFileSync(program, '#!/system/bin/sh\n');
  const N = load();
  N.initialize(headset.adb, program);
  N.setMetricsTraceConfig(Buffer.from('config'));
  N.setVideoConfig(320, 240, 1000000, 10);
  N.setAdbDevice(serial);
  t.after(() => N.clearAdbDevice());

  let samples = [];
  const metricsArrive = () => eventually(() => {
    N.processMetrics(0, (...args) => samples.push(args));
    return samples.length > 0;
  }, 30000);
  const frame = Buffer.alloc(320 * 240 * 4);
  const frameArrives = () => eventually(() => {
    frame.fill(0);
    N.fetchVideoFrame(frame, 320, 240);
    return nonZero(frame);
  }, 30000);

  assert.ok(await metricsArrive(), 'no metrics over the service connection');
  assert.deepEqual(samples[0], [2, 'cpu', null, 2]);
  assert.ok(await frameArrives(), 'no video frame over the service connection');
  assert.equal(frame[3], 255, 'opaque RGBA');
  // The ramp's frames are grey: red, green and blue agree.
  const middle = ((120 * 320) + 160) * 4;
  assert.ok(Math.abs(frame[middle] - frame[middle + 1]) <= 2 && Math.abs(frame[middle + 1] - frame[middle + 2]) <= 2,
    `not grey: ${[...frame.subarray(middle, middle + 4)]}`);
  const calls = service.events.filter((e) => e.event === 'request').map((e) => e.method);
  assert.ok(calls.includes('heartbeat') && calls.includes('subscribeToTrace') && calls.includes('subscribeToVideo'),
    JSON.stringify(calls));
  const before = await runningServices(controlPort);
  assert.equal(before.length, 1, 'one copy of the service runs');

  // The service dies; a new one listens where the headset's port leads.
  const port = service.port;
  await stop(service.child);
  service = await startService(dir, port);
  assert.equal(service.port, port);
  samples = [];
  assert.ok(await metricsArrive(), 'metrics did not come back after the relaunch');
  assert.ok(await frameArrives(), 'video did not come back after the relaunch');
  // The addon stopped the old copy and started a new one.
  const after = await runningServices(controlPort);
  assert.equal(after.length, 1, JSON.stringify(after));
  assert.notEqual(after[0], before[0], 'the service was not relaunched');
  assert.ok(service.events.some((e) => e.event === 'request' && e.method === 'heartbeat'));
});
