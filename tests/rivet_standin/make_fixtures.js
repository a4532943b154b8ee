#!/usr/bin/env node
'use strict';
/*
 * Makes the stream fixtures of the service stand-in in OUTDIR:
 *
 *   node make_fixtures.js OUTDIR [--ffmpeg PATH] [--protoc PATH]
 *
 * colours.h264         24 frames of 160x120 at 30 per second, H.264 with an
 *                      access unit delimiter before each frame, a keyframe
 *                      every 8 frames, no B-frames nor scene-cut keyframes. Frame N is one flat
 *                      colour, red 4 + 8N, green 128, blue 252 - 8N (in RGB
 *                      before encoding; decoded values lie within a few
 *                      steps), so the red level tells the frame.
 * colours.frames.json  per frame: index, timestampNs (N x 33333333), keyframe,
 *                      bytes (its access unit's size) and rgb.
 * counters_*.pb        trace chunks: fixtures/counters_*.textpb encoded with
 *                      protoc against native/tests/fixtures/trace_subset.proto.
 * streams.json         a scenario for standin.js: subscribeToVideo sends one
 *                      VideoPacket per access unit with the timestamps above,
 *                      subscribeToTrace the chunks counters_tracks.pb then
 *                      counters_samples.pb; both streams then complete.
 *
 * The same files serve the byte-chunked form of the streams:
 *   standin.js --video OUTDIR/colours.h264 --video-chunk 1000
 *              --trace OUTDIR/counters_tracks.pb --trace OUTDIR/counters_samples.pb
 */

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const FRAMES = 24;
const GOP = 8;
const STEP_NS = 33333333n;
const DELIMITER = Buffer.from([0, 0, 0, 1, 0x09]);
// Largest VideoPacket data the desktop decoder takes in one item.
const MAX_PACKET_DATA = 32256;
const TRACE_CHUNKS = ['counters_tracks', 'counters_samples'];

function parse(argv) {
  const opts = { out: null, ffmpeg: 'ffmpeg', protoc: 'protoc' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--ffmpeg') opts.ffmpeg = argv[++i];
    else if (argv[i] === '--protoc') opts.protoc = argv[++i];
    else if (!opts.out && !argv[i].startsWith('-')) opts.out = argv[i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!opts.out || !opts.ffmpeg || !opts.protoc) {
    throw new Error('usage: make_fixtures.js OUTDIR [--ffmpeg PATH] [--protoc PATH]');
  }
  return opts;
}

// The access units of an elementary stream that starts each one with a
// delimiter; bytes before the first delimiter belong to the first unit.
function accessUnits(stream) {
  const starts = [];
  for (let at = stream.indexOf(DELIMITER); at >= 0; at = stream.indexOf(DELIMITER, at + 1)) starts.push(at);
  if (!starts.length) throw new Error('no access unit delimiter in the stream');
  starts[0] = 0;
  return starts.map((s, i) => stream.subarray(s, i + 1 < starts.length ? starts[i + 1] : stream.length));
}

// An IDR slice (NAL type 5) in the unit.
function isKeyframe(unit) {
  for (let at = unit.indexOf(Buffer.from([0, 0, 1])); at >= 0; at = unit.indexOf(Buffer.from([0, 0, 1]), at + 3)) {
    if (at + 3 < unit.length && (unit[at + 3] & 0x1F) === 5) return true;
  }
  return false;
}

function main() {
  const opts = parse(process.argv.slice(2));
  fs.mkdirSync(opts.out, { recursive: true });
  const video = path.join(opts.out, 'colours.h264');
  execFileSync(opts.ffmpeg, [
    '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi',
    '-i', "color=c=black:s=160x120:r=30:d=1,format=rgb24,geq=r='4+8*N':g=128:b='252-8*N',format=yuv420p",
    '-frames:v', String(FRAMES), '-c:v', 'libx264', '-qp', '8', '-g', String(GOP), '-bf', '0',
    '-x264-params', 'aud=1:scenecut=0', '-f', 'h264', video,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });

  const units = accessUnits(fs.readFileSync(video));
  if (units.length !== FRAMES) throw new Error(`${units.length} access units, expected ${FRAMES}`);
  const frames = units.map((u, i) => {
    if (u.length > MAX_PACKET_DATA) throw new Error(`frame ${i} has ${u.length} bytes, more than one packet takes`);
    return {
      index: i, timestampNs: Number(STEP_NS * BigInt(i)), keyframe: isKeyframe(u), bytes: u.length,
      rgb: [4 + 8 * i, 128, 252 - 8 * i],
    };
  });
  frames.forEach((f) => {
    if (f.keyframe !== (f.index % GOP === 0)) throw new Error(`frame ${f.index}: unexpected keyframe placement`);
  });
  fs.writeFileSync(path.join(opts.out, 'colours.frames.json'), `${JSON.stringify(frames, null, 1)}\n`);

  const protoDir = path.join(__dirname, '..', '..', 'native', 'tests', 'fixtures');
  const chunks = TRACE_CHUNKS.map((stem) => {
    const text = fs.readFileSync(path.join(__dirname, 'fixtures', `${stem}.textpb`));
    const bytes = execFileSync(opts.protoc, [`--proto_path=${protoDir}`, '--encode=Trace', 'trace_subset.proto'],
      { input: text, stdio: ['pipe', 'pipe', 'inherit'] });
    fs.writeFileSync(path.join(opts.out, `${stem}.pb`), bytes);
    return bytes;
  });

  const scenario = {
    streams: {
      subscribeToVideo: {
        packets: units.map((u, i) => ({ timestampNs: frames[i].timestampNs, dataHex: u.toString('hex') })),
      },
      subscribeToTrace: { itemsHex: chunks.map((c) => c.toString('hex')) },
    },
  };
  fs.writeFileSync(path.join(opts.out, 'streams.json'), `${JSON.stringify(scenario)}\n`);
}

try {
  main();
} catch (e) {
  process.stderr.write(`make_fixtures: ${e.message}\n`);
  process.exit(1);
}
