#!/usr/bin/env node
'use strict';
/*
 * Stand-in for the on-device TessarineService: a Rivet server on a loopback
 * port, for the desktop client's tests. Node built-ins only.
 *
 *   node standin.js [--port N] [--host ADDR] [--scenario FILE] [--once]
 *                   [--video FILE] [--video-chunk BYTES] [--video-step-ns NS]
 *                   [--trace FILE]...
 *
 * --port 0 (the default) takes any free port. The bound port is the first
 * line of stdout, in decimal. Each event (setup accepted or refused, request,
 * REQUEST_N, CANCEL, fault applied, frame refused) is one JSON line on
 * stderr. --once stops listening after the first connection. SIGTERM and
 * SIGINT close every connection and exit with status 0.
 *
 * Calls: "heartbeat" gets PAYLOAD N|C with the reply metadata and the empty
 * struct. A stream gets its first response and then items while the
 * client's credits last: the request-n of REQUEST_STREAM counts the first
 * response, REQUEST_N adds to it, CANCEL ends the stream, and a PAYLOAD with
 * only C follows the last item. "uploadChunks" is a sink: its first response,
 * then REQUEST_N grants of "credits" items (default 2) each time the last
 * grant is used up, up to "maxItems" in all (default 1000); the client's items (PAYLOAD N) are kept, and its
 * completion (PAYLOAD C) is answered with the final response PAYLOAD N|C
 * whose data is all item data joined. An item past the credits closes the
 * connection. Unknown methods, a wrong call kind and
 * unreadable metadata or arguments get an ERROR on the call's stream with a
 * Compact ResponseRpcError; a broken SETUP or frame an ERROR on stream 0, and
 * the connection closes.
 *
 * Stream items: --video cuts FILE (an H.264 elementary stream) into
 * VideoPackets of --video-chunk bytes (default 16384), timestamps stepping by
 * --video-step-ns (default 33333333) from 0; each --trace FILE is one trace
 * item. A scenario's "streams" entry replaces these for its method.
 *
 * Scenario file (JSON; every key optional):
 *
 * {
 *   "setup": {
 *     "respond": true,        // push a setupResponse after accepting SETUP
 *     "version": 10,          // its version (default: min(maxVersion, 10))
 *     "reject": {"errorCode": "REJECTED_SETUP", "text": "busy"}
 *                             // refuse even a valid SETUP with this ERROR
 *   },
 *   "streams": {
 *     "subscribeToTrace": {"itemsHex": ["0a01"], "itemsText": ["..."], "file": "t.bin",
 *                          "complete": true, "repeat": false, "intervalMs": 0},
 *     "subscribeToVideo": {"packets": [{"timestampNs": 0, "dataHex": "00000001"}],
 *                          "file": "v.h264", "chunkBytes": 16384, "stepNs": 33333333,
 *                          "complete": true, "repeat": false, "intervalMs": 0}
 *   },
 *   "sinks": { "uploadChunks": {"credits": 2, "maxItems": 1000} },
 *   "echoHeaders": true,      // replies carry the request's headers (otherMetadata)
 *   "echoSetup": true,        // replies carry what SETUP offered: headers "setup-min-version",
 *                             // "setup-max-version", "setup-agent", "setup-hostname" and
 *                             // "setup-other-KEY" for each client otherMetadata entry
 *   "replyChecksum": true,    // replies and first responses carry a CRC-32C checksum
 *                             // (also when the request asks for CRC-32C)
 *   "pauseReadsMs": 2000,     // read nothing from a new connection for that long                        // "file" is relative to the scenario file;
 *                             // "complete": false leaves the stream open at the end
 *   "faults": [ {"method": "heartbeat", "call": 2, "action": "delay", "ms": 1500}, ... ]
 * }
 *
 * A fault applies to the calls of "method" ("heartbeat", "subscribeToTrace",
 * "subscribeToVideo", "keepalive" for the client's KEEPALIVE frames with the
 * respond flag, "setup" for the moment SETUP is accepted, "*" for every
 * request). "call" (1-based, counted per connection) or "calls" (a list)
 * limits it; without either it applies to every call. Several faults may
 * apply to one call. For streams, "afterItems" N (default 0) places the fault
 * after the Nth item following the first response. Actions:
 *
 *   delay        {"ms"}: answer late (single reply, first response, keepalive)
 *   drop         never answer
 *   error        ERROR frame on the call's stream instead of the answer (or after
 *                N items): {"errorCode": name|number (default "REJECTED"),
 *                "rpcError": {"name","what","category","code","load"}} (a
 *                Compact ResponseRpcError; StreamRpcError fields after the first
 *                response), or {"dataHex"} raw data, or {"text"}
 *   connectionError  ERROR frame on stream 0: {"errorCode" (default
 *                "CONNECTION_CLOSE"), "text", "thenClose": false}
 *   fragment     {"pieces": 3}: every answer frame of the call is cut into
 *                that many PAYLOAD fragments (F on all but the last)
 *   violate      {"word": number, "streamId", "item"}: the answer (or stream
 *                item number "item", 1-based, after the first response) goes
 *                out with this raw type-and-flags word (frame type in the
 *                top 6 bits), e.g. 10<<10 (PAYLOAD without N or C), 2<<10
 *                (LEASE), 0x2861 (a reserved flag bit); for keepalive, the reply
 *                carries the respond flag
 *   oversize     {"bytes": 32257, "item": 1}: that stream item carries that many
 *                data bytes
 *   malformed    {"item": 1}: that stream item is an element that does not
 *                decode (a struct field header with nothing after it)
 *   close        {"reset": false}: close the connection instead of answering
 *                (or after N items); "reset" sends a TCP RST
 *   requestN     {"n": 1}: send a REQUEST_N frame to the client on the stream
 *   cancel       send a CANCEL frame to the client on the stream
 *   overCredit   {"extra": 1}: send that many items beyond the client's credits
 *   ignoreCancel keep sending after the client's CANCEL
 *   noComplete   leave the stream open when its items run out
 *   badChecksum  the answer's checksum does not match its data
 *
 * A request carrying a CRC-32C checksum (algorithm 1 with a value) is
 * checked; its reply then carries the header "request-checksum" with
 * "match" or "mismatch".
 */

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const W = require('./wire');

const METHODS = {
  heartbeat: { kind: 0, frame: W.FrameType.REQUEST_RESPONSE },
  subscribeToTrace: { kind: 4, frame: W.FrameType.REQUEST_STREAM },
  subscribeToVideo: { kind: 4, frame: W.FrameType.REQUEST_STREAM },
  // Not a service method: a sink for the client's own tests.
  uploadChunks: { kind: 6, frame: W.FrameType.REQUEST_CHANNEL },
};
const RPC_KIND_FOR_FRAME = {
  [W.FrameType.REQUEST_RESPONSE]: 0, [W.FrameType.REQUEST_FNF]: 1,
  [W.FrameType.REQUEST_STREAM]: 4, [W.FrameType.REQUEST_CHANNEL]: 6,
};
const PROTOCOL_COMPACT = 2;
const SUPPORTED_VERSIONS = [8, 10];
// Largest request (metadata plus data) reassembled from fragments.
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;
const ERROR_CODE = {
  REQUEST_PARSING_FAILURE: 6, WRONG_RPC_KIND: 9, UNKNOWN_METHOD: 10,
};

function usage(text) {
  process.stderr.write(`${text}\nusage: standin.js [--port N] [--host ADDR] [--scenario FILE] [--once] `
    + '[--video FILE] [--video-chunk BYTES] [--video-step-ns NS] [--trace FILE]...\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', scenario: null, once: false, video: null,
    videoChunk: 16384, videoStepNs: 33333333, traces: [] };
  const intArg = (name, v) => {
    if (v === undefined || !/^\d+$/.test(v)) usage(`${name} needs a non-negative integer`);
    return Number(v);
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    switch (a) {
      case '--port': opts.port = intArg(a, v); i++; break;
      case '--host': if (!v) usage('--host needs an address'); opts.host = v; i++; break;
      case '--scenario': if (!v) usage('--scenario needs a file'); opts.scenario = v; i++; break;
      case '--video': if (!v) usage('--video needs a file'); opts.video = v; i++; break;
      case '--video-chunk': opts.videoChunk = intArg(a, v); i++; break;
      case '--video-step-ns': opts.videoStepNs = intArg(a, v); i++; break;
      case '--trace': if (!v) usage('--trace needs a file'); opts.traces.push(v); i++; break;
      case '--once': opts.once = true; break;
      default: usage(`unknown argument: ${a}`);
    }
  }
  if (opts.port > 65535) usage('--port must be at most 65535');
  if (opts.videoChunk < 1) usage('--video-chunk must be at least 1');
  return opts;
}

function readScenario(file) {
  if (!file) return {};
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    usage(`cannot read scenario ${file}: ${e.message}`);
  }
  let s;
  try {
    s = JSON.parse(text);
  } catch (e) {
    usage(`scenario ${file} is not JSON: ${e.message}`);
  }
  if (typeof s !== 'object' || s === null || Array.isArray(s)) usage(`scenario ${file} must be a JSON object`);
  if (s.faults !== undefined && !Array.isArray(s.faults)) usage('scenario "faults" must be a list');
  const known = new Set(['delay', 'drop', 'error', 'connectionError', 'fragment', 'violate', 'oversize',
    'malformed', 'close', 'requestN', 'cancel', 'overCredit', 'ignoreCancel', 'noComplete', 'badChecksum']);
  const codeOk = (c) => c === undefined || (typeof c === 'number' && c >= 0 && c <= 0xFFFFFFFF) || c in W.ErrorCode;
  for (const f of s.faults || []) {
    if (!f || typeof f.method !== 'string') usage('each fault needs a "method"');
    if (!known.has(f.action)) usage(`unknown fault action: ${f.action}`);
    if (!codeOk(f.errorCode)) usage(`unknown error code: ${f.errorCode}`);
  }
  if (s.setup && s.setup.reject && !codeOk(s.setup.reject.errorCode)) usage(`unknown error code: ${s.setup.reject.errorCode}`);
  s.baseDir = path.dirname(path.resolve(file));
  return s;
}

// The reply headers that show what SETUP offered (the echoSetup scenario).
function setupHeaders(md) {
  const client = md.clientMetadata || {};
  const out = { 'setup-min-version': String(md.minVersion), 'setup-max-version': String(md.maxVersion) };
  if (client.agent !== undefined) out['setup-agent'] = client.agent;
  if (client.hostname !== undefined) out['setup-hostname'] = client.hostname;
  for (const [k, v] of Object.entries(client.otherMetadata || {})) out[`setup-other-${k}`] = v;
  return out;
}

function errorCodeOf(v, fallback) {
  if (v === undefined) return W.ErrorCode[fallback];
  if (typeof v === 'number') return v;
  if (!(v in W.ErrorCode)) throw new Error(`unknown error code ${v}`);
  return W.ErrorCode[v];
}

function chunkFile(file, bytes) {
  const data = fs.readFileSync(file);
  const out = [];
  for (let at = 0; at < data.length; at += bytes) out.push(data.subarray(at, at + bytes));
  return out;
}

// The encoded stream items (element result structs) of a method.
function streamItems(method, scenario, opts) {
  const cfg = (scenario.streams || {})[method] || {};
  const rel = (f) => path.resolve(scenario.baseDir || '.', f);
  if (method === 'subscribeToTrace') {
    let raw = [];
    if (cfg.itemsHex || cfg.itemsText || cfg.file) {
      raw = (cfg.itemsHex || []).map((h) => Buffer.from(h, 'hex'))
        .concat((cfg.itemsText || []).map((t) => Buffer.from(t, 'utf8')));
      if (cfg.file) raw.push(fs.readFileSync(rel(cfg.file)));
    } else {
      raw = opts.traces.map((f) => fs.readFileSync(f));
    }
    return { items: raw.map((b) => ({ data: b, encode: (d) => W.traceItem(d) })), cfg };
  }
  let packets = [];
  if (cfg.packets || cfg.file) {
    packets = (cfg.packets || []).map((p) => ({ ts: BigInt(p.timestampNs || 0), data: Buffer.from(p.dataHex || '', 'hex') }));
    if (cfg.file) {
      const step = BigInt(cfg.stepNs || opts.videoStepNs);
      chunkFile(rel(cfg.file), cfg.chunkBytes || opts.videoChunk)
        .forEach((d, i) => packets.push({ ts: step * BigInt(i), data: d }));
    }
  } else if (opts.video) {
    const step = BigInt(opts.videoStepNs);
    packets = chunkFile(opts.video, opts.videoChunk).map((d, i) => ({ ts: step * BigInt(i), data: d }));
  }
  return { items: packets.map((p) => ({ data: p.data, encode: (d) => W.videoItem(p.ts, d) })), cfg };
}

class Connection {
  constructor(socket, scenario, opts, log) {
    this.socket = socket;
    this.scenario = scenario;
    this.opts = opts;
    this.log = log;
    this.splitter = new W.FrameSplitter();
    this.state = 'awaitSetup';
    this.calls = {};
    this.streams = new Map();
    this.sinks = new Map();  // stream id -> open sink
    this.pending = new Map(); // stream id -> request being reassembled
    this.replies = new Map(); // stream id -> timer of a late single reply
    this.timers = new Set();
    socket.setNoDelay(true);
    if (scenario.pauseReadsMs) {
      socket.pause();
      this.later(scenario.pauseReadsMs, () => socket.resume());
    }
    socket.on('data', (b) => this.onData(b));
    socket.on('error', (e) => this.log({ event: 'socketError', message: e.message }));
    socket.on('close', () => this.onClose());
  }

  onData(bytes) {
    if (this.state === 'closed') return;
    for (const frame of this.splitter.push(bytes)) {
      if (this.state === 'closed') return;
      this.onFrame(frame);
    }
  }

  onClose() {
    this.state = 'closed';
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.log({ event: 'closed' });
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (this.state !== 'closed') fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  write(...frames) {
    if (this.state === 'closed') return;
    for (const f of frames) this.socket.write(f);
  }

  close(reset = false) {
    if (this.state === 'closed') return;
    this.state = 'closed';
    if (reset) this.socket.resetAndDestroy();
    else this.socket.end();
  }

  // Answers a broken connection-level rule with an ERROR on stream 0 and closes.
  fail(code, text, event = 'refused') {
    this.log({ event, errorCode: W.errorCodeName(code), text });
    this.write(W.errorFrame(0, code, Buffer.from(text, 'utf8')));
    this.close();
  }

  faults(method, call) {
    return (this.scenario.faults || []).filter((f) => (f.method === method || (f.method === '*' && method in METHODS))
      && (f.call === undefined || f.call === call)
      && (f.calls === undefined || f.calls.includes(call)));
  }

  countCall(method) {
    this.calls[method] = (this.calls[method] || 0) + 1;
    return this.calls[method];
  }

  onFrame(buf) {
    let f;
    try {
      f = W.parseFrame(buf);
    } catch (e) {
      if (!(e instanceof W.FrameError)) throw e;
      const code = this.state === 'awaitSetup' ? W.ErrorCode.INVALID_SETUP : W.ErrorCode.CONNECTION_ERROR;
      this.fail(code, `bad frame: ${e.message}`);
      return;
    }
    if (this.state === 'awaitSetup') {
      this.onSetup(f);
      return;
    }
    switch (f.type) {
      case W.FrameType.SETUP: this.fail(W.ErrorCode.CONNECTION_ERROR, 'SETUP received twice'); return;
      case W.FrameType.KEEPALIVE: this.onKeepAlive(f); return;
      case W.FrameType.METADATA_PUSH:
        if (f.streamId !== 0) { this.fail(W.ErrorCode.CONNECTION_ERROR, 'METADATA_PUSH on a stream other than 0'); return; }
        this.log({ event: 'metadataPush', bytes: f.metadata.length });
        return;
      case W.FrameType.REQUEST_RESPONSE: case W.FrameType.REQUEST_FNF:
      case W.FrameType.REQUEST_STREAM: case W.FrameType.REQUEST_CHANNEL:
        this.onRequestFrame(f);
        return;
      case W.FrameType.PAYLOAD: this.onPayload(f); return;
      case W.FrameType.REQUEST_N: this.onRequestN(f); return;
      case W.FrameType.CANCEL: this.onCancel(f); return;
      case W.FrameType.ERROR:
        this.log({ event: 'clientError', streamId: f.streamId, errorCode: W.errorCodeName(f.errorCode),
          text: f.data.toString('utf8') });
        if (f.streamId === 0) this.close();
        else this.stopStream(f.streamId);
        return;
      case W.FrameType.EXT:
        if (!(f.flags & W.Flag.IGNORE)) this.fail(W.ErrorCode.CONNECTION_ERROR, 'EXT frame without the ignore flag');
        return;
      default: this.fail(W.ErrorCode.CONNECTION_ERROR, `unexpected ${W.typeName(f.type)} frame`);
    }
  }

  onSetup(f) {
    const E = W.ErrorCode;
    if (f.type !== W.FrameType.SETUP) {
      this.fail(E.INVALID_SETUP, `first frame is ${W.typeName(f.type)}, not SETUP`);
      return;
    }
    const checks = [
      [f.streamId !== 0, E.INVALID_SETUP, `SETUP on stream ${f.streamId}`],
      [f.flags & W.Flag.RESUME_TOKEN, E.UNSUPPORTED_SETUP, 'resumption is not supported'],
      [f.flags & 0x40, E.UNSUPPORTED_SETUP, 'leases are not supported'],
      [f.flags & ~(W.Flag.METADATA | W.Flag.RESUME_TOKEN | 0x40), E.INVALID_SETUP, `invalid SETUP flags ${f.flags}`],
      [f.major !== 1 || f.minor !== 0, E.UNSUPPORTED_SETUP, `unsupported version ${f.major}.${f.minor}`],
      [f.keepAliveInterval !== W.SETUP_KEEPALIVE_INTERVAL, E.INVALID_SETUP, `keep-alive interval ${f.keepAliveInterval}`],
      [f.maxLifetime !== W.SETUP_MAX_LIFETIME, E.INVALID_SETUP, `max lifetime ${f.maxLifetime}`],
      [f.metadataMime !== W.METADATA_MIME_COMPACT, E.UNSUPPORTED_SETUP, `unsupported metadata MIME type ${f.metadataMime}`],
      [f.dataMime !== W.DATA_MIME, E.UNSUPPORTED_SETUP, `unsupported data MIME type ${f.dataMime}`],
      [!f.metadata, E.INVALID_SETUP, 'SETUP without metadata'],
      [f.metadata && !f.metadata.subarray(0, 4).equals(W.PROTOCOL_KEY), E.INVALID_SETUP, 'wrong protocol key'],
      [f.data.length !== 0, E.INVALID_SETUP, `SETUP carries ${f.data.length} data bytes`],
    ];
    for (const [bad, code, text] of checks) {
      if (bad) { this.fail(code, text); return; }
    }
    let md;
    try {
      md = W.decodeStruct(f.metadata.subarray(4), W.SETUP_METADATA);
    } catch (e) {
      this.fail(E.INVALID_SETUP, `setup metadata: ${e.message}`);
      return;
    }
    const [lo, hi] = SUPPORTED_VERSIONS;
    if (md.minVersion === undefined || md.maxVersion === undefined) {
      this.fail(E.INVALID_SETUP, 'setup metadata without minVersion and maxVersion');
      return;
    }
    if (md.minVersion > md.maxVersion || md.maxVersion < lo || md.minVersion > hi) {
      this.fail(E.UNSUPPORTED_SETUP, `no common version in ${md.minVersion}..${md.maxVersion}`);
      return;
    }
    if (md.encodeMetadataUsingBinary) {
      this.fail(E.UNSUPPORTED_SETUP, 'Binary metadata encoding is not supported');
      return;
    }
    const cfg = this.scenario.setup || {};
    if (cfg.reject) {
      this.fail(errorCodeOf(cfg.reject.errorCode, 'REJECTED_SETUP'), cfg.reject.text || 'setup rejected');
      return;
    }
    this.state = 'open';
    this.setupMetadata = md;
    this.log({ event: 'setup', minVersion: md.minVersion, maxVersion: md.maxVersion,
      agent: md.clientMetadata && md.clientMetadata.agent, hostname: md.clientMetadata && md.clientMetadata.hostname });
    if (cfg.respond !== false) {
      const version = cfg.version !== undefined ? cfg.version : Math.min(md.maxVersion, hi);
      this.write(W.metadataPushFrame(W.setupResponse(version)));
    }
    for (const fault of this.faults('setup', 1)) this.applyConnectionFault(fault);
  }

  applyConnectionFault(fault) {
    this.log({ event: 'fault', method: fault.method, action: fault.action });
    if (fault.action === 'connectionError') {
      this.write(W.errorFrame(0, errorCodeOf(fault.errorCode, 'CONNECTION_CLOSE'), Buffer.from(fault.text || '', 'utf8')));
      if (fault.thenClose) this.close();
    } else if (fault.action === 'close') {
      this.close(fault.reset);
    }
  }

  onKeepAlive(f) {
    if (f.streamId !== 0) { this.fail(W.ErrorCode.CONNECTION_ERROR, `KEEPALIVE on stream ${f.streamId}`); return; }
    if (!(f.flags & W.Flag.RESPOND)) return;
    const call = this.countCall('keepalive');
    let delay = 0;
    let flags = 0;
    for (const fault of this.faults('keepalive', call)) {
      this.log({ event: 'fault', method: 'keepalive', call, action: fault.action });
      switch (fault.action) {
        case 'drop': return;
        case 'delay': delay = fault.ms || 0; break;
        case 'violate': flags = W.Flag.RESPOND; break;
        case 'close': this.close(fault.reset); return;
        case 'connectionError': this.applyConnectionFault(fault); return;
        default: break;
      }
    }
    const frame = W.keepAliveFrame(flags, Buffer.from(f.data));
    if (delay) this.later(delay, () => this.write(frame));
    else this.write(frame);
  }

  onRequestFrame(f) {
    const id = f.streamId;
    if (id === 0 || id % 2 === 0) {
      this.fail(W.ErrorCode.CONNECTION_ERROR, `${W.typeName(f.type)} on stream ${id}: client streams are odd`);
      return;
    }
    if (this.streams.has(id) || this.pending.has(id) || this.replies.has(id)) {
      this.fail(W.ErrorCode.CONNECTION_ERROR, `stream ${id} is already in use`);
      return;
    }
    const req = { type: f.type, id, requestN: f.requestN, metadata: [], data: [], bytes: 0 };
    this.pending.set(id, req);
    this.addFragment(req, f);
  }

  openSink(req, method, faults) {
    if (this.firstAnswerFaults(req, faults) === null) return;
    const cfg = (this.scenario.sinks || {})[method] || {};
    const max = cfg.maxItems !== undefined ? cfg.maxItems : 1000;
    const batch = Math.min(cfg.credits || 2, max);
    const s = { id: req.id, method, credits: batch, batch, granted: batch, max, items: [] };
    this.sinks.set(req.id, s);
    this.write(...W.payloadFrames(req.id, W.Flag.NEXT, W.REPLY_METADATA, W.EMPTY_STRUCT, 1));
    this.write(W.requestNFrame(req.id, batch));
  }

  onSinkPayload(s, f) {
    const next = f.flags & W.Flag.NEXT;
    const complete = f.flags & W.Flag.COMPLETE;
    if (f.flags & W.Flag.FOLLOWS) {
      this.fail(W.ErrorCode.CONNECTION_ERROR, `fragmented sink item on stream ${s.id}`);
      return;
    }
    if (next && complete) {
      this.log({ event: 'sinkError', streamId: s.id, bytes: f.data.length });
      this.sinks.delete(s.id);
      return;
    }
    if (next) {
      if (s.credits <= 0) {
        this.fail(W.ErrorCode.CONNECTION_ERROR, `sink item on stream ${s.id} past the credits`);
        return;
      }
      s.credits--;
      s.items.push(Buffer.from(f.data));
      this.log({ event: 'sinkItem', streamId: s.id, bytes: f.data.length });
      if (s.credits === 0 && s.granted < s.max) {
        s.credits = Math.min(s.batch, s.max - s.granted);
        s.granted += s.credits;
        this.write(W.requestNFrame(s.id, s.credits));
      }
      return;
    }
    if (complete) {
      this.sinks.delete(s.id);
      this.log({ event: 'sinkComplete', streamId: s.id, items: s.items.length });
      this.write(...W.payloadFrames(s.id, W.Flag.NEXT | W.Flag.COMPLETE, W.ITEM_METADATA, Buffer.concat(s.items), 1));
      return;
    }
    this.fail(W.ErrorCode.CONNECTION_ERROR, `sink PAYLOAD on stream ${s.id} without next or complete`);
  }

  onPayload(f) {
    const sink = this.sinks.get(f.streamId);
    if (sink) {
      this.onSinkPayload(sink, f);
      return;
    }
    const req = this.pending.get(f.streamId);
    if (!req) {
      this.log({ event: 'ignored', type: 'PAYLOAD', streamId: f.streamId });
      return;
    }
    this.addFragment(req, f);
  }

  addFragment(req, f) {
    if (f.metadata) req.metadata.push(f.metadata);
    req.data.push(f.data);
    req.bytes += (f.metadata ? f.metadata.length : 0) + f.data.length;
    if (req.bytes > MAX_REQUEST_BYTES) {
      this.fail(W.ErrorCode.CONNECTION_ERROR, `request on stream ${req.id} is larger than ${MAX_REQUEST_BYTES} bytes`);
      return;
    }
    if (f.flags & W.Flag.FOLLOWS) return;
    this.pending.delete(req.id);
    this.onRequest(req, Buffer.concat(req.metadata), Buffer.concat(req.data));
  }

  // An error answer to one request, with a Compact ResponseRpcError.
  reject(req, code, rpcCode, what) {
    this.log({ event: 'requestRefused', streamId: req.id, errorCode: W.errorCodeName(code), code: rpcCode, what });
    this.write(W.errorFrame(req.id, code, W.rpcError({ what, code: rpcCode })));
  }

  onRequest(req, metadata, data) {
    let md;
    try {
      md = W.decodeStruct(metadata, W.REQUEST_METADATA);
    } catch (e) {
      this.reject(req, W.ErrorCode.INVALID, ERROR_CODE.REQUEST_PARSING_FAILURE, `request metadata: ${e.message}`);
      return;
    }
    if (md.protocol !== PROTOCOL_COMPACT) {
      this.reject(req, W.ErrorCode.INVALID, ERROR_CODE.REQUEST_PARSING_FAILURE, `unsupported protocol ${md.protocol}`);
      return;
    }
    const method = METHODS[md.name];
    if (!method) {
      this.reject(req, W.ErrorCode.REJECTED, ERROR_CODE.UNKNOWN_METHOD, `unknown method ${md.name}`);
      return;
    }
    if (md.kind !== method.kind || req.type !== method.frame || RPC_KIND_FOR_FRAME[req.type] !== md.kind) {
      this.reject(req, W.ErrorCode.REJECTED, ERROR_CODE.WRONG_RPC_KIND,
        `${md.name} called as kind ${md.kind} in a ${W.typeName(req.type)} frame`);
      return;
    }
    let args;
    try {
      args = decodeArgs(md.name, data);
    } catch (e) {
      this.reject(req, W.ErrorCode.INVALID, ERROR_CODE.REQUEST_PARSING_FAILURE, `arguments: ${e.message}`);
      return;
    }
    const call = this.countCall(md.name);
    this.log({ event: 'request', method: md.name, call, streamId: req.id, requestN: req.requestN, args,
      checksum: md.checksum ? String(md.checksum.algorithm) + ':' + String(md.checksum.checksum) : undefined });
    const faults = this.faults(md.name, call);
    for (const fault of faults) this.log({ event: 'fault', method: md.name, call, action: fault.action });
    req.answerMetadata = this.answerMetadata(md, data, faults);
    if (req.type === W.FrameType.REQUEST_RESPONSE) this.replySingle(req, faults);
    else if (method.kind === 6) this.openSink(req, md.name, faults);
    else this.openStream(req, md.name, faults);
  }

  // The metadata of a reply or first response (whose data is EMPTY_STRUCT):
  // echoed headers, the request checksum's verdict, and a checksum when the
  // scenario or the request asks for one.
  answerMetadata(md, data, faults) {
    const headers = this.scenario.echoHeaders ? { ...(md.otherMetadata || {}) } : {};
    if (this.scenario.echoSetup) Object.assign(headers, setupHeaders(this.setupMetadata));
    const asked = md.checksum && md.checksum.algorithm === 1;
    if (asked && md.checksum.checksum !== undefined) {
      const salt = md.checksum.salt || 0n;
      const expected = data.length ? BigInt(W.crc32c(data, Number(BigInt.asUintN(32, salt)))) : salt;
      headers['request-checksum'] = expected === md.checksum.checksum ? 'match' : 'mismatch';
    }
    let checksum;
    if (this.scenario.replyChecksum || asked) {
      const salt = BigInt(Math.floor(Math.random() * 0x7FFFFFFF) + 1);
      let value = BigInt(W.crc32c(W.EMPTY_STRUCT, Number(salt)));
      if (faults.some((f) => f.action === 'badChecksum')) value ^= 1n;
      checksum = { algorithm: 1, checksum: value, salt };
    }
    return W.replyMetadata({ headers, checksum });
  }

  // Handles the faults that replace or delay a first answer; returns the
  // delay in ms, or null when the answer is not to be sent.
  firstAnswerFaults(req, faults) {
    let delay = 0;
    for (const fault of faults) {
      if (fault.afterItems) continue;
      switch (fault.action) {
        case 'drop': return null;
        case 'delay': delay = fault.ms || 0; break;
        case 'close': this.close(fault.reset); return null;
        case 'connectionError': this.applyConnectionFault(fault); return null;
        case 'error': this.write(W.errorFrame(req.id, errorCodeOf(fault.errorCode, 'REJECTED'), errorData(fault, false))); return null;
        default: break;
      }
    }
    return delay;
  }

  answerFrames(streamId, flags, metadata, data, faults) {
    const violate = faults.find((x) => x.action === 'violate' && x.item === undefined);
    if (violate) return [rawFrame(violate.streamId !== undefined ? violate.streamId : streamId, violate.word, metadata, data)];
    const frag = faults.find((x) => x.action === 'fragment');
    return W.payloadFrames(streamId, flags, metadata, data, frag ? frag.pieces || 2 : 1);
  }

  replySingle(req, faults) {
    const delay = this.firstAnswerFaults(req, faults);
    if (delay === null) return;
    const send = () => {
      this.replies.delete(req.id);
      this.write(...this.answerFrames(req.id, W.Flag.NEXT | W.Flag.COMPLETE, req.answerMetadata, W.EMPTY_STRUCT, faults));
    };
    if (delay) this.replies.set(req.id, this.later(delay, send));
    else send();
  }

  openStream(req, method, faults) {
    const { items, cfg } = streamItems(method, this.scenario, this.opts);
    const has = (a) => faults.some((f) => f.action === a);
    const s = {
      id: req.id, method, credits: req.requestN, items, next: 0, sent: 0, first: false, cancelled: false,
      faults, cfg, busy: false, timer: null, applied: new Set(),
      complete: cfg.complete !== false && !has('noComplete'),
      extra: has('overCredit') ? faults.find((f) => f.action === 'overCredit').extra || 1 : 0,
      ignoreCancel: has('ignoreCancel'),
    };
    if (s.credits === 0) {
      this.fail(W.ErrorCode.CONNECTION_ERROR, `REQUEST_STREAM on stream ${req.id} with request-n 0`);
      return;
    }
    this.streams.set(req.id, s);
    const delay = this.firstAnswerFaults(req, faults);
    if (delay === null) {
      this.streams.delete(req.id);
      return;
    }
    s.busy = true;
    const start = () => {
      s.busy = false;
      this.write(...this.answerFrames(s.id, W.Flag.NEXT, req.answerMetadata, W.EMPTY_STRUCT, faults));
      s.first = true;
      s.credits--;
      this.pump(s);
    };
    if (delay) s.timer = this.later(delay, start);
    else start();
  }

  // Sends items while the client has credits (plus any over-credit fault).
  pump(s) {
    while (this.state === 'open' && this.streams.get(s.id) === s && !s.busy) {
      if (s.cancelled && !s.ignoreCancel) return;
      if (this.itemFaults(s)) return;
      if (s.next >= s.items.length) {
        if (s.cfg.repeat && s.items.length) s.next = 0;
        else {
          if (s.complete) {
            this.write(W.payloadFrame(W.FrameType.PAYLOAD, s.id, W.Flag.COMPLETE, null, null));
            this.log({ event: 'complete', streamId: s.id, items: s.sent });
            this.streams.delete(s.id);
          }
          return;
        }
      }
      if (s.credits <= 0) {
        if (s.extra <= 0) return;
        s.extra--;
      } else {
        s.credits--;
      }
      this.sendItem(s);
      if (this.socket.writableNeedDrain) {
        s.busy = true;
        this.socket.once('drain', () => { s.busy = false; this.pump(s); });
        return;
      }
      if (s.cfg.intervalMs) {
        s.busy = true;
        s.timer = this.later(s.cfg.intervalMs, () => { s.busy = false; this.pump(s); });
        return;
      }
    }
  }

  sendItem(s) {
    const item = s.items[s.next++];
    const at = s.sent;
    const number = at + 1;
    const oversize = s.faults.find((f) => f.action === 'oversize' && (f.item || 1) === number);
    const data = oversize ? Buffer.alloc(oversize.bytes || 32257, 0x5A) : item.data;
    const malformed = s.faults.find((f) => f.action === 'malformed' && (f.item || 1) === number);
    const body = malformed ? Buffer.from([0x1c, 0x16, 0xff, 0xff, 0xff]) : item.encode(data);
    const v = s.faults.find((f) => f.action === 'violate' && f.item === number);
    if (v) this.write(rawFrame(v.streamId !== undefined ? v.streamId : s.id, v.word, W.ITEM_METADATA, body));
    else {
      const frag = s.faults.find((f) => f.action === 'fragment');
      this.write(...W.payloadFrames(s.id, W.Flag.NEXT, W.ITEM_METADATA, body, frag ? frag.pieces || 2 : 1));
    }
    s.sent++;
  }

  // Faults placed after the Nth item (REQUEST_N and CANCEL also right after
  // the first response); returns true when the stream must not go on.
  itemFaults(s) {
    for (const [i, f] of s.faults.entries()) {
      const after = f.afterItems || 0;
      if (after !== s.sent || s.applied.has(i)) continue;
      if (after === 0 && f.action !== 'requestN' && f.action !== 'cancel') continue;
      s.applied.add(i);
      switch (f.action) {
        case 'error':
          this.write(W.errorFrame(s.id, errorCodeOf(f.errorCode, 'REJECTED'), errorData(f, true)));
          this.streams.delete(s.id);
          return true;
        case 'close': this.close(f.reset); return true;
        case 'connectionError': this.applyConnectionFault(f); return this.state !== 'open';
        case 'requestN': this.write(W.requestNFrame(s.id, f.n === undefined ? 1 : f.n)); break;
        case 'cancel': this.write(W.cancelFrame(s.id)); break;
        case 'drop': s.busy = true; return true;
        default: break;
      }
    }
    return false;
  }

  onRequestN(f) {
    const s = this.streams.get(f.streamId);
    this.log({ event: 'requestN', streamId: f.streamId, n: f.requestN, known: Boolean(s) });
    if (!s) return;
    s.credits = Math.min(s.credits + f.requestN, 0x7FFFFFFF);
    this.pump(s);
  }

  onCancel(f) {
    const id = f.streamId;
    this.log({ event: 'cancel', streamId: id });
    const pendingReply = this.replies.get(id);
    if (pendingReply) {
      clearTimeout(pendingReply);
      this.timers.delete(pendingReply);
      this.replies.delete(id);
      return;
    }
    this.pending.delete(id);
    this.sinks.delete(id);
    const s = this.streams.get(id);
    if (!s) return;
    s.cancelled = true;
    if (s.ignoreCancel) {
      this.pump(s);
      return;
    }
    this.stopStream(id);
  }

  stopStream(id) {
    this.sinks.delete(id);
    const s = this.streams.get(id);
    if (!s) return;
    if (s.timer) { clearTimeout(s.timer); this.timers.delete(s.timer); }
    this.streams.delete(id);
  }
}

// A frame with a raw type-and-flags word: the payload layout follows the
// word's M bit; REQUEST_N and similar fixed fields are not added.
function rawFrame(streamId, word, metadata, data) {
  const withMd = Boolean(word & W.Flag.METADATA);
  const parts = [];
  if (withMd) {
    const l = Buffer.alloc(3);
    l.writeUIntBE(metadata.length, 0, 3);
    parts.push(l, metadata);
  }
  parts.push(data);
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(9);
  h.writeUIntBE(6 + body.length, 0, 3);
  h.writeUInt32BE(streamId >>> 0, 3);
  h.writeUInt16BE(word & 0xFFFF, 7);
  return Buffer.concat([h, body]);
}

function errorData(fault, stream) {
  if (fault.dataHex !== undefined) return Buffer.from(fault.dataHex, 'hex');
  if (fault.text !== undefined) return Buffer.from(fault.text, 'utf8');
  return W.rpcError(fault.rpcError || { what: 'injected failure', code: 5 }, stream);
}

function decodeArgs(method, data) {
  const C = W.CT;
  if (method === 'heartbeat' || method === 'uploadChunks') return W.decodeStruct(data, {});
  if (method === 'subscribeToTrace') {
    const a = W.decodeStruct(data, { 1: { name: 'traceConfig', types: [C.BINARY], read: (r) => r.bytes() } });
    return { traceConfigBytes: a.traceConfig ? a.traceConfig.length : 0 };
  }
  const int = (name, types) => ({ name, types, read: (r) => r.int() });
  return W.decodeStruct(data, { 1: int('width', [C.I16]), 2: int('height', [C.I16]), 3: int('bitRate', [C.I32]) });
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const scenario = readScenario(opts.scenario);
  const log = (record) => process.stderr.write(`${JSON.stringify(record)}\n`);
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    log({ event: 'connected', peer: `${socket.remoteAddress}:${socket.remotePort}` });
    new Connection(socket, scenario, opts, log);
    if (opts.once) server.close();
  });
  server.on('error', (e) => {
    process.stderr.write(`cannot listen on ${opts.host}:${opts.port}: ${e.message}\n`);
    process.exit(1);
  });
  server.listen(opts.port, opts.host, () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  const stop = () => {
    server.close();
    for (const s of sockets) s.destroy();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) main();

module.exports = { parseArgs, decodeArgs, rawFrame };
