'use strict';
// A small Rivet client for the stand-in's tests, written apart from the
// stand-in's own frame code: frames are built byte by byte here, and the
// stand-in program runs as a child process, as the native tests will run it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const STANDIN = path.join(__dirname, '..', 'standin.js');

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
const ascii = (s) => Buffer.from(s, 'latin1');

function be(n, width) {
  const b = Buffer.alloc(width);
  b.writeUIntBE(n, 0, width);
  return b;
}

// Setup metadata as this system's client sends it: minVersion 8,
// maxVersion 10, clientMetadata {agent, hostname}.
function setupMetadata({ min = 8, max = 10, agent = 'RivetClientChannel', hostname = 'desk' } = {}) {
  const zz = (v) => (v << 1) ^ (v >> 31);
  const str = (s) => Buffer.concat([Buffer.from([0x18, s.length]), ascii(s)]);
  return Buffer.concat([
    Buffer.from([0x35, zz(min), 0x15, zz(max), 0x5C]), str(agent), str(hostname), Buffer.from([0x00, 0x00]),
  ]);
}

// A SETUP frame; every field can be overridden to build a bad one.
function setupFrame(o = {}) {
  const key = o.key || hex('F09F9A80');
  const md = o.metadata !== undefined ? o.metadata : Buffer.concat([key, o.setupMetadata || setupMetadata()]);
  const mdMime = ascii(o.metadataMime || 'application/x-rocket-metadata+compact');
  const dataMime = ascii(o.dataMime || 'application/x-rocket-payload');
  const data = o.data || Buffer.alloc(0);
  const word = o.word !== undefined ? o.word : 0x0400 | (md.length ? 0x0100 : 0);
  const body = Buffer.concat([
    be(0, 4), be(word, 2), be(o.major !== undefined ? o.major : 1, 2), be(o.minor || 0, 2),
    be(o.keepAlive !== undefined ? o.keepAlive : 0x7FFFFFFF, 4), be(o.lifetime !== undefined ? o.lifetime : 0x7FFFFFFF, 4),
    o.resumeToken ? Buffer.concat([be(o.resumeToken.length, 2), o.resumeToken]) : Buffer.alloc(0),
    Buffer.from([mdMime.length]), mdMime, Buffer.from([dataMime.length]), dataMime,
    md.length ? be(md.length, 3) : Buffer.alloc(0), md, data,
  ]);
  return Buffer.concat([be(body.length, 3), body]);
}

// RequestRpcMetadata {protocol 2 (Compact), name, kind}.
function requestMetadata(name, kind, protocol = 2) {
  return Buffer.concat([Buffer.from([0x15, protocol * 2, 0x18, name.length]), ascii(name), Buffer.from([0x15, kind * 2, 0x00])]);
}

function frame(streamId, word, ...fields) {
  const body = Buffer.concat([be(streamId, 4), be(word, 2), ...fields]);
  return Buffer.concat([be(body.length, 3), body]);
}

function withPayload(metadata, data) {
  if (!metadata || !metadata.length) return [data];
  return [be(metadata.length, 3), metadata, data];
}

const requestResponse = (id, md, data = Buffer.from([0])) => frame(id, (4 << 10) | (md.length ? 0x100 : 0), ...withPayload(md, data));
const requestStream = (id, n, md, data) => frame(id, (6 << 10) | (md.length ? 0x100 : 0), be(n, 4), ...withPayload(md, data));
const requestN = (id, n) => frame(id, 8 << 10, be(n, 4));
const cancel = (id) => frame(id, 9 << 10);
const keepAlive = (flags, data = Buffer.alloc(0)) => frame(0, (3 << 10) | flags, Buffer.alloc(8), data);

const heartbeat = (id) => requestResponse(id, requestMetadata('heartbeat', 0));
// subscribeToVideo(width, height, bitRate): Compact i16, i16, i32.
function videoArgs(w, h, rate) {
  const v = (n) => {
    let z = (n << 1) ^ (n >> 31);
    const out = [];
    do { let b = z & 0x7F; z >>>= 7; if (z) b |= 0x80; out.push(b); } while (z);
    return out;
  };
  return Buffer.from([0x14, ...v(w), 0x14, ...v(h), 0x15, ...v(rate), 0x00]);
}
const subscribeVideo = (id, n, w = 640, h = 480, rate = 2000000) => requestStream(id, n, requestMetadata('subscribeToVideo', 4), videoArgs(w, h, rate));
const subscribeTrace = (id, n, config = Buffer.from('cfg')) => requestStream(id, n, requestMetadata('subscribeToTrace', 4),
  Buffer.concat([Buffer.from([0x18, config.length]), config, Buffer.from([0])]));

// Reads a received frame into {streamId, type, flags, ...} by the frame
// layouts; the bytes without the length prefix are in `raw`.
function decode(raw) {
  const streamId = raw.readUInt32BE(0);
  const word = raw.readUInt16BE(4);
  const f = { raw, streamId, word, type: word >> 10, flags: word & 0x3FF };
  const payloadAt = (at) => {
    if (f.flags & 0x100) {
      const n = raw.readUIntBE(at, 3);
      f.metadata = raw.subarray(at + 3, at + 3 + n);
      f.data = raw.subarray(at + 3 + n);
    } else {
      f.metadata = null;
      f.data = raw.subarray(at);
    }
  };
  switch (f.type) {
    case 3: f.position = raw.readBigUInt64BE(6); f.data = raw.subarray(14); break;
    case 8: f.n = raw.readUInt32BE(6); break;
    case 11: f.code = raw.readUInt32BE(6); f.data = raw.subarray(10); f.text = f.data.toString('utf8'); break;
    case 12: f.metadata = raw.subarray(6); break;
    case 10: payloadAt(6); break;
    default: break;
  }
  return f;
}

class Client {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    this.ended = false;
    socket.on('data', (b) => {
      this.buf = Buffer.concat([this.buf, b]);
      while (this.buf.length >= 3) {
        const n = this.buf.readUIntBE(0, 3);
        if (this.buf.length < 3 + n) break;
        this.frames.push(decode(Buffer.from(this.buf.subarray(3, 3 + n))));
        this.buf = this.buf.subarray(3 + n);
      }
      this.wake();
    });
    socket.on('error', () => {});
    socket.on('close', () => { this.ended = true; this.wake(); });
  }

  static connect(port) {
    return new Promise((resolve, reject) => {
      const s = net.connect(port, '127.0.0.1', () => resolve(new Client(s)));
      s.once('error', reject);
    });
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    w.forEach((fn) => fn());
  }

  send(...bufs) {
    for (const b of bufs) this.socket.write(b);
  }

  // The next frame, or null when the connection closed first.
  next(timeoutMs = 2000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.frames.length) { clearTimeout(t); resolve(this.frames.shift()); return; }
        if (this.ended) { clearTimeout(t); resolve(null); return; }
        this.waiters.push(check);
      };
      const t = setTimeout(() => reject(new Error(`no frame within ${timeoutMs} ms`)), timeoutMs);
      check();
    });
  }

  // Resolves true when nothing arrives within ms (and the connection stays up).
  async quiet(ms) {
    await new Promise((r) => setTimeout(r, ms));
    return this.frames.length === 0;
  }

  // Sends SETUP and reads the setup response push.
  async setup() {
    this.send(setupFrame());
    const push = await this.next();
    if (!push || push.type !== 12) throw new Error(`expected the setup response, got ${push && push.type}`);
    return push;
  }

  close() {
    this.socket.destroy();
  }
}

// Starts the stand-in; resolves once it has printed its port.
function startStandin({ scenario, args = [] } = {}) {
  const argv = [STANDIN, '--port', '0', ...args];
  let dir = null;
  if (scenario !== undefined) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rivet-standin-'));
    const file = path.join(dir, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    argv.push('--scenario', file);
  }
  const proc = spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const events = [];
  let errText = '';
  const eventWaiters = [];
  proc.stderr.on('data', (b) => {
    errText += b.toString();
    let nl;
    while ((nl = errText.indexOf('\n')) >= 0) {
      const line = errText.slice(0, nl);
      errText = errText.slice(nl + 1);
      try { events.push(JSON.parse(line)); } catch { events.push({ event: 'text', line }); }
    }
    eventWaiters.splice(0).forEach((fn) => fn());
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const handle = {
    proc, events, exited,
    // Waits for an event that matches `pred`.
    event(pred, timeoutMs = 2000) {
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no matching event; saw ${JSON.stringify(events)}`)), timeoutMs);
        const check = () => {
          const e = events.find(pred);
          if (e) { clearTimeout(t); resolve(e); } else eventWaiters.push(check);
        };
        check();
      });
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const r = await exited;
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
      return r;
    },
  };
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (b) => {
      out += b.toString();
      const m = /^(\d+)\n/.exec(out);
      if (m) { handle.port = Number(m[1]); handle.stdout = out; resolve(handle); }
    });
    proc.on('exit', (code) => reject(new Error(`stand-in exited with ${code} before printing its port: ${errText}`)));
  });
}

// Starts a stand-in, connects a client and sends SETUP; returns both.
async function session(scenario, args) {
  const standin = await startStandin({ scenario, args });
  const client = await Client.connect(standin.port);
  await client.setup();
  return { standin, client };
}

module.exports = {
  hex, be, ascii, setupMetadata, setupFrame, requestMetadata, frame, withPayload, requestResponse, requestStream,
  requestN, cancel, keepAlive, heartbeat, subscribeVideo, subscribeTrace, videoArgs,
  decode, Client, startStandin, session, STANDIN,
};
