'use strict';
// The stream fixtures (make_fixtures.js) as the stand-in serves them: the
// bytes and timestamps that reach a client, and what the video decodes to.
// RIVET_STANDIN_FIXTURES names a folder made by make_fixtures.js (CTest's
// fixture step); without it the fixtures are made in a temporary folder.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const C = require('./client');

function fixtureDir() {
  if (process.env.RIVET_STANDIN_FIXTURES) return process.env.RIVET_STANDIN_FIXTURES;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rivet-fixtures-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  execFileSync(process.execPath, [path.join(__dirname, '..', 'make_fixtures.js'), dir], { stdio: 'inherit' });
  return dir;
}

const dir = fixtureDir();
const file = (name) => path.join(dir, name);
const frames = JSON.parse(fs.readFileSync(file('colours.frames.json'), 'utf8'));
const video = fs.readFileSync(file('colours.h264'));
const chunks = ['counters_tracks.pb', 'counters_samples.pb'].map((n) => fs.readFileSync(file(n)));

// Reads a Compact varint at `at`; returns [value as BigInt, next offset].
function varint(buf, at) {
  let v = 0n;
  for (let shift = 0n; ; shift += 7n) {
    const b = buf[at++];
    v |= BigInt(b & 0x7F) << shift;
    if (!(b & 0x80)) return [v, at];
  }
}
const unzigzag = (z) => (z >> 1n) ^ -(z & 1n);

// An element struct {0: VideoPacket {1: i64, 2: binary}} in the short-header
// layout the stand-in writes.
function videoPacket(item) {
  assert.deepEqual([...item.subarray(0, 3)], [0x0C, 0x00, 0x16]);
  const [zts, at] = varint(item, 3);
  assert.equal(item[at], 0x18);
  const [len, dataAt] = varint(item, at + 1);
  const end = dataAt + Number(len);
  assert.deepEqual([...item.subarray(end)], [0x00, 0x00]);
  return { ts: unzigzag(zts), data: item.subarray(dataAt, end) };
}

// An element struct {0: binary}.
function traceChunk(item) {
  assert.deepEqual([...item.subarray(0, 2)], [0x08, 0x00]);
  const [len, at] = varint(item, 2);
  assert.equal(item.length, at + Number(len) + 1);
  return item.subarray(at, at + Number(len));
}

// The items of one stream, read until its completion.
async function streamItems(client, subscribe) {
  client.send(subscribe);
  const first = await client.next();
  assert.equal(first.type, 10, 'the first response');
  const items = [];
  for (;;) {
    const f = await client.next();
    assert.ok(f, 'the connection stays up');
    assert.equal(f.type, 10);
    if (f.flags & 0x40) return items;
    items.push(f.data);
  }
}

test('the scenario sends one VideoPacket per frame, timed, and the trace chunks in order', async () => {
  const scenario = JSON.parse(fs.readFileSync(file('streams.json'), 'utf8'));
  const { standin, client } = await C.session(scenario);
  try {
    const packets = (await streamItems(client, C.subscribeVideo(1, 100, 160, 120, 500000))).map(videoPacket);
    assert.deepEqual(packets.map((p) => p.ts), frames.map((f) => BigInt(f.timestampNs)));
    assert.deepEqual(packets.map((p) => p.data.length), frames.map((f) => f.bytes));
    assert.deepEqual(Buffer.concat(packets.map((p) => p.data)), video);
    const keyframes = frames.filter((f) => f.keyframe).map((f) => f.index);
    assert.deepEqual(keyframes, [0, 8, 16]);

    // Each frame decodes to its own flat colour: one averaged pixel each.
    const rgb = execFileSync('ffmpeg', ['-loglevel', 'error', '-nostdin', '-f', 'h264', '-i', 'pipe:',
      '-vf', 'scale=1:1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:'],
    { input: Buffer.concat(packets.map((p) => p.data)) });
    assert.equal(rgb.length, frames.length * 3);
    frames.forEach((f, i) => {
      const got = [...rgb.subarray(3 * i, 3 * i + 3)];
      got.forEach((v, c) => assert.ok(Math.abs(v - f.rgb[c]) <= 6, `frame ${i}: ${got} is not ${f.rgb}`));
    });

    const trace = (await streamItems(client, C.subscribeTrace(3, 10))).map(traceChunk);
    assert.deepEqual(trace, chunks);
  } finally {
    await standin.stop();
  }
});

test('--video and --trace serve the same files in byte chunks', async () => {
  const args = ['--video', file('colours.h264'), '--video-chunk', '1000',
    '--trace', file('counters_tracks.pb'), '--trace', file('counters_samples.pb')];
  const { standin, client } = await C.session(undefined, args);
  try {
    const packets = (await streamItems(client, C.subscribeVideo(1, 100))).map(videoPacket);
    assert.equal(packets.length, Math.ceil(video.length / 1000));
    assert.deepEqual(packets.map((p) => p.ts), packets.map((_, i) => 33333333n * BigInt(i)));
    assert.deepEqual(Buffer.concat(packets.map((p) => p.data)), video);
    assert.deepEqual((await streamItems(client, C.subscribeTrace(3, 10))).map(traceChunk), chunks);
  } finally {
    await standin.stop();
  }
});
