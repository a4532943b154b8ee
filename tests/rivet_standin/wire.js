'use strict';
// Frame layer of the stand-in: the u24 length prefix, the frame header, the
// frames the service writes, and a small Compact reader and writer for the
// few metadata records it reads or writes. Node built-ins only.

const FrameType = Object.freeze({
  SETUP: 1, KEEPALIVE: 3, REQUEST_RESPONSE: 4, REQUEST_FNF: 5,
  REQUEST_STREAM: 6, REQUEST_CHANNEL: 7, REQUEST_N: 8, CANCEL: 9,
  PAYLOAD: 10, ERROR: 11, METADATA_PUSH: 12, EXT: 63,
});

const Flag = Object.freeze({
  IGNORE: 0x200, METADATA: 0x100, FOLLOWS: 0x80, RESPOND: 0x80,
  RESUME_TOKEN: 0x80, COMPLETE: 0x40, NEXT: 0x20,
});

const ErrorCode = Object.freeze({
  RESERVED: 0x00000000, INVALID_SETUP: 0x00000001, UNSUPPORTED_SETUP: 0x00000002,
  REJECTED_SETUP: 0x00000003, REJECTED_RESUME: 0x00000004,
  CONNECTION_ERROR: 0x00000101, CONNECTION_CLOSE: 0x00000102,
  APPLICATION_ERROR: 0x00000201, REJECTED: 0x00000202, CANCELED: 0x00000203,
  INVALID: 0x00000204, RESERVED_EXT: 0xFFFFFFFF,
});

const MAX_FRAME_LENGTH = 0xFFFFFF;
// Largest payload (metadata + data) carried by one frame; larger ones are
// cut into fragments of exactly this size.
const MAX_FRAGMENT_PAYLOAD = 0xFFFDFF;

const PROTOCOL_KEY = Buffer.from([0xF0, 0x9F, 0x9A, 0x80]);
const METADATA_MIME_COMPACT = 'application/x-rocket-metadata+compact';
const METADATA_MIME_BINARY = 'application/x-rocket-metadata+binary';
const DATA_MIME = 'application/x-rocket-payload';
const SETUP_KEEPALIVE_INTERVAL = 0x7FFFFFFF;
const SETUP_MAX_LIFETIME = 0x7FFFFFFF;

// Fixed bytes of each type after the 3-byte prefix, before any metadata length.
const FIXED_SIZE = {
  [FrameType.SETUP]: 18, [FrameType.KEEPALIVE]: 14, [FrameType.REQUEST_RESPONSE]: 6,
  [FrameType.REQUEST_FNF]: 6, [FrameType.REQUEST_STREAM]: 10, [FrameType.REQUEST_CHANNEL]: 10,
  [FrameType.REQUEST_N]: 10, [FrameType.CANCEL]: 6, [FrameType.PAYLOAD]: 6,
  [FrameType.ERROR]: 10, [FrameType.METADATA_PUSH]: 6, [FrameType.EXT]: 10,
};

class FrameError extends Error {}

function typeName(type) {
  return Object.keys(FrameType).find((k) => FrameType[k] === type) || String(type);
}

function errorCodeName(code) {
  return Object.keys(ErrorCode).find((k) => ErrorCode[k] === code) || 'UNKNOWN';
}

// Cuts a byte stream into frames (each without its length prefix). Bytes may
// arrive split anywhere.
class FrameSplitter {
  constructor() {
    this.chunks = [];
    this.buffered = 0;
  }

  push(bytes) {
    this.chunks.push(bytes);
    this.buffered += bytes.length;
    const frames = [];
    for (;;) {
      if (this.buffered < 3) break;
      const head = this.peek(3);
      const length = head.readUIntBE(0, 3);
      if (this.buffered < 3 + length) break;
      const all = this.take(3 + length);
      frames.push(all.subarray(3));
    }
    return frames;
  }

  peek(n) {
    if (this.chunks[0].length < n) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0].subarray(0, n);
  }

  take(n) {
    if (this.chunks[0].length < n) this.chunks = [Buffer.concat(this.chunks)];
    const first = this.chunks[0];
    const out = first.subarray(0, n);
    if (first.length === n) this.chunks.shift();
    else this.chunks[0] = first.subarray(n);
    this.buffered -= n;
    return out;
  }
}

// Reads the header of a received frame (no prefix) and checks it: known
// type, no reserved flag bit, long enough for its fixed fields and its
// declared metadata. Returns {streamId, type, flags, metadata, data, ...}.
function parseFrame(frame) {
  if (frame.length < 6) throw new FrameError(`frame of ${frame.length} bytes is shorter than its header`);
  const streamId = frame.readUInt32BE(0);
  const word = frame.readUInt16BE(4);
  const type = word >> 10;
  const flags = word & 0x3FF;
  if (!(type in FIXED_SIZE)) throw new FrameError(`unexpected frame type ${type}`);
  if (flags & 0x1F) throw new FrameError(`invalid flags ${flags}`);
  const fixed = FIXED_SIZE[type];
  if (frame.length < fixed) {
    throw new FrameError(`${typeName(type)} frame of ${frame.length} bytes is shorter than its ${fixed} fixed bytes`);
  }
  const out = { streamId, type, flags, word, length: frame.length };
  let at = 6;
  switch (type) {
    case FrameType.SETUP: return parseSetup(frame, out);
    case FrameType.KEEPALIVE:
      out.position = frame.readBigUInt64BE(6);
      out.data = frame.subarray(14);
      return out;
    case FrameType.REQUEST_STREAM: case FrameType.REQUEST_CHANNEL:
      out.requestN = frame.readUInt32BE(6);
      at = 10;
      break;
    case FrameType.REQUEST_N:
      out.requestN = frame.readUInt32BE(6);
      return out;
    case FrameType.CANCEL: return out;
    case FrameType.ERROR:
      out.errorCode = frame.readUInt32BE(6);
      out.data = frame.subarray(10);
      return out;
    case FrameType.METADATA_PUSH:
      out.metadata = frame.subarray(6);
      return out;
    case FrameType.EXT:
      out.extType = frame.readUInt32BE(6);
      at = 10;
      break;
    default: break;
  }
  return readPayload(frame, at, out);
}

function readPayload(frame, at, out) {
  if (out.flags & Flag.METADATA) {
    if (frame.length < at + 3) throw new FrameError('metadata length cut short');
    const size = frame.readUIntBE(at, 3);
    at += 3;
    if (frame.length < at + size) {
      throw new FrameError(`metadata length ${size} exceeds the ${frame.length - at} bytes left in the frame`);
    }
    out.metadata = frame.subarray(at, at + size);
    out.data = frame.subarray(at + size);
  } else {
    out.metadata = null;
    out.data = frame.subarray(at);
  }
  return out;
}

function parseSetup(frame, out) {
  out.major = frame.readUInt16BE(6);
  out.minor = frame.readUInt16BE(8);
  out.keepAliveInterval = frame.readUInt32BE(10);
  out.maxLifetime = frame.readUInt32BE(14);
  let at = 18;
  const need = (n) => {
    if (frame.length < at + n) throw new FrameError('SETUP frame cut short');
  };
  if (out.flags & Flag.RESUME_TOKEN) {
    need(2);
    const n = frame.readUInt16BE(at);
    at += 2;
    need(n);
    out.resumeToken = frame.subarray(at, at + n);
    at += n;
  }
  need(1);
  const mlen = frame[at++];
  need(mlen);
  out.metadataMime = frame.toString('latin1', at, at + mlen);
  at += mlen;
  need(1);
  const dlen = frame[at++];
  need(dlen);
  out.dataMime = frame.toString('latin1', at, at + dlen);
  at += dlen;
  return readPayload(frame, at, out);
}

function u24(n) {
  const b = Buffer.alloc(3);
  b.writeUIntBE(n, 0, 3);
  return b;
}

function header(length, streamId, word) {
  const b = Buffer.alloc(9);
  b.writeUIntBE(length, 0, 3);
  b.writeUInt32BE(streamId >>> 0, 3);
  b.writeUInt16BE(word, 7);
  return b;
}

// One frame carrying a payload; `extra` holds the type's fixed fields after
// the header (the request-n of REQUEST_STREAM). No fragmentation here.
function payloadFrame(type, streamId, flags, metadata, data, extra = Buffer.alloc(0)) {
  const md = metadata && metadata.length ? metadata : null;
  const body = data || Buffer.alloc(0);
  const word = (type << 10) | (md ? Flag.METADATA : 0) | (flags & 0x2FF & ~Flag.METADATA);
  const length = 6 + extra.length + (md ? 3 + md.length : 0) + body.length;
  const parts = [header(length, streamId, word), extra];
  if (md) parts.push(u24(md.length), md);
  parts.push(body);
  return Buffer.concat(parts);
}

// A PAYLOAD answer, cut into `pieces` fragments (F on every one but the
// last, whose flags are the given ones) when pieces > 1, or into fragments
// of at most MAX_FRAGMENT_PAYLOAD bytes when it is that large.
function payloadFrames(streamId, flags, metadata, data, pieces = 1) {
  const md = metadata || Buffer.alloc(0);
  const dt = data || Buffer.alloc(0);
  const total = md.length + dt.length;
  const count = Math.max(pieces, Math.ceil(total / MAX_FRAGMENT_PAYLOAD), 1);
  if (count === 1) return [payloadFrame(FrameType.PAYLOAD, streamId, flags, md, dt)];
  const whole = Buffer.concat([md, dt]);
  const frames = [];
  let mdLeft = md.length;
  let from = 0;
  for (let i = 1; i <= count; i++) {
    // Oversized payloads are cut into full pieces; asked-for pieces evenly.
    const to = pieces > 1 && total <= MAX_FRAGMENT_PAYLOAD * pieces
      ? Math.floor((i * total) / count) : Math.min(total, i * MAX_FRAGMENT_PAYLOAD);
    const piece = whole.subarray(from, to);
    from = to;
    const pmd = Math.min(mdLeft, piece.length);
    mdLeft -= pmd;
    const f = i === count ? flags : (Flag.FOLLOWS | (flags & Flag.NEXT));
    frames.push(payloadFrame(FrameType.PAYLOAD, streamId, f, piece.subarray(0, pmd), piece.subarray(pmd)));
  }
  return frames;
}

function errorFrame(streamId, code, data = Buffer.alloc(0)) {
  const h = header(10 + data.length, streamId, FrameType.ERROR << 10);
  const c = Buffer.alloc(4);
  c.writeUInt32BE(code >>> 0);
  return Buffer.concat([h, c, data]);
}

function keepAliveFrame(flags, data = Buffer.alloc(0), position = 0n) {
  const h = header(14 + data.length, 0, (FrameType.KEEPALIVE << 10) | flags);
  const p = Buffer.alloc(8);
  p.writeBigUInt64BE(position);
  return Buffer.concat([h, p, data]);
}

function requestNFrame(streamId, n) {
  const h = header(10, streamId, FrameType.REQUEST_N << 10);
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return Buffer.concat([h, b]);
}

function cancelFrame(streamId) {
  return header(6, streamId, FrameType.CANCEL << 10);
}

function metadataPushFrame(metadata) {
  return Buffer.concat([header(6 + metadata.length, 0, (FrameType.METADATA_PUSH << 10) | Flag.METADATA), metadata]);
}

// ---- Compact encoding, only what the service reads and writes ----

const CT = Object.freeze({
  TRUE: 1, FALSE: 2, BYTE: 3, I16: 4, I32: 5, I64: 6, DOUBLE: 7, BINARY: 8,
  LIST: 9, SET: 10, MAP: 11, STRUCT: 12, FLOAT: 13,
});

class CompactError extends Error {}

class CompactReader {
  constructor(buf) {
    this.buf = buf;
    this.at = 0;
    this.last = [];
    this.lastId = 0;
    this.depth = 0;
  }

  byte() {
    if (this.at >= this.buf.length) throw new CompactError('truncated data');
    return this.buf[this.at++];
  }

  varint() {
    let v = 0n;
    for (let shift = 0n; shift < 70n; shift += 7n) {
      const b = this.byte();
      v |= BigInt(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw new CompactError('invalid varint read');
  }

  zigzag() {
    const v = this.varint();
    return (v >> 1n) ^ -(v & 1n);
  }

  int() {
    return Number(this.zigzag());
  }

  bytes() {
    const n = Number(this.varint());
    if (n > 0x7FFFFFFF) throw new CompactError('negative size');
    if (this.at + n > this.buf.length) throw new CompactError('truncated data');
    const out = this.buf.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }

  structBegin() {
    if (++this.depth > 64) throw new CompactError('exceeded depth limit');
    this.last.push(this.lastId);
    this.lastId = 0;
  }

  structEnd() {
    this.depth--;
    this.lastId = this.last.pop();
  }

  // Returns {id, ctype} or null at the stop byte.
  fieldBegin() {
    const b = this.byte();
    if (b === 0) return null;
    const ctype = b & 0x0F;
    const delta = b >> 4;
    const id = delta ? this.lastId + delta : this.int();
    if (ctype > 13) throw new CompactError(`don't know what type: ${ctype}`);
    this.lastId = id;
    return { id, ctype };
  }

  skip(ctype) {
    switch (ctype) {
      case CT.TRUE: case CT.FALSE: return;
      case CT.BYTE: this.byte(); return;
      case CT.I16: case CT.I32: case CT.I64: this.varint(); return;
      case CT.DOUBLE: this.need(8); return;
      case CT.FLOAT: this.need(4); return;
      case CT.BINARY: this.bytes(); return;
      case CT.STRUCT:
        this.structBegin();
        for (let f; (f = this.fieldBegin());) this.skip(f.ctype);
        this.structEnd();
        return;
      case CT.LIST: case CT.SET: {
        const h = this.byte();
        let n = h >> 4;
        if (n === 15) n = Number(this.varint());
        const et = h & 0x0F;
        for (let i = 0; i < n; i++) this.skipElement(et);
        return;
      }
      case CT.MAP: {
        const n = Number(this.varint());
        if (n === 0) return;
        const kv = this.byte();
        for (let i = 0; i < n; i++) {
          this.skipElement(kv >> 4);
          this.skipElement(kv & 0x0F);
        }
        return;
      }
      default: throw new CompactError(`cannot skip type ${ctype}`);
    }
  }

  skipElement(ctype) {
    // Bools inside containers are one byte each.
    if (ctype === CT.TRUE || ctype === CT.FALSE) this.byte();
    else this.skip(ctype);
  }

  need(n) {
    if (this.at + n > this.buf.length) throw new CompactError('truncated data');
    this.at += n;
  }

  // Reads one struct with the given field readers: {id: (reader, ctype) => value}.
  // Fields without a reader, or whose type differs from `types[id]`, are skipped.
  struct(fields) {
    const out = {};
    this.structBegin();
    for (let f; (f = this.fieldBegin());) {
      const spec = fields[f.id];
      if (spec && spec.types.includes(f.ctype)) out[spec.name] = spec.read(this, f.ctype);
      else this.skip(f.ctype);
    }
    this.structEnd();
    return out;
  }
}

const asInt = (types) => ({ types, read: (r) => r.int() });
const fieldInt = (name) => ({ name, ...asInt([CT.BYTE, CT.I16, CT.I32, CT.I64]) });
const fieldString = (name) => ({ name, types: [CT.BINARY], read: (r) => r.bytes().toString('utf8') });
const fieldBool = (name) => ({ name, types: [CT.TRUE, CT.FALSE], read: (_r, t) => t === CT.TRUE });

// map<string, string> as a plain object.
const fieldStringMap = (name) => ({
  name, types: [CT.MAP], read: (r) => {
    const n = Number(r.varint());
    const out = {};
    if (n === 0) return out;
    const kv = r.byte();
    if (kv !== ((CT.BINARY << 4) | CT.BINARY)) throw new CompactError(`map of types ${kv.toString(16)}`);
    for (let i = 0; i < n; i++) {
      const k = r.bytes().toString('utf8');
      out[k] = r.bytes().toString('utf8');
    }
    return out;
  },
});
const CHECKSUM = { 1: fieldInt('algorithm'), 2: { name: 'checksum', types: [CT.I64], read: (r) => r.zigzag() },
  3: { name: 'salt', types: [CT.I64], read: (r) => r.zigzag() } };

const CLIENT_METADATA = { 1: fieldString('agent'), 2: fieldString('hostname'), 3: fieldStringMap('otherMetadata') };
const SETUP_METADATA = {
  3: fieldInt('minVersion'),
  4: fieldInt('maxVersion'),
  9: { name: 'clientMetadata', types: [CT.STRUCT], read: (r) => r.struct(CLIENT_METADATA) },
  13: fieldBool('encodeMetadataUsingBinary'),
};
const REQUEST_METADATA = {
  1: fieldInt('protocol'),
  2: fieldString('name'),
  3: fieldInt('kind'),
  5: fieldInt('clientTimeoutMs'),
  8: fieldStringMap('otherMetadata'),
  25: { name: 'checksum', types: [CT.STRUCT], read: (r) => r.struct(CHECKSUM) },
};

// Decodes a whole buffer as one struct; trailing bytes are an error.
function decodeStruct(buf, fields) {
  const r = new CompactReader(buf);
  const out = r.struct(fields);
  if (r.at !== buf.length) throw new CompactError(`${buf.length - r.at} bytes after the struct`);
  return out;
}

class CompactWriter {
  constructor() {
    this.parts = [];
    this.lastId = 0;
    this.stack = [];
  }

  raw(...bytes) {
    this.parts.push(Buffer.from(bytes));
    return this;
  }

  varint(v) {
    let n = BigInt(v);
    const out = [];
    do {
      let b = Number(n & 0x7Fn);
      n >>= 7n;
      if (n) b |= 0x80;
      out.push(b);
    } while (n);
    return this.raw(...out);
  }

  zigzag(v) {
    const n = BigInt(v);
    return this.varint(n >= 0n ? n << 1n : ((-n) << 1n) - 1n);
  }

  field(id, ctype) {
    const d = id - this.lastId;
    if (d >= 1 && d <= 15) this.raw((d << 4) | ctype);
    else this.raw(ctype).zigzag(id);
    this.lastId = id;
    return this;
  }

  int(id, ctype, v) {
    return this.field(id, ctype).zigzag(v);
  }

  // map<string, string> from a plain object.
  stringMap(id, obj) {
    const keys = Object.keys(obj);
    this.field(id, CT.MAP).varint(keys.length);
    if (keys.length === 0) return this;
    this.raw((CT.BINARY << 4) | CT.BINARY);
    for (const k of keys) {
      for (const v of [Buffer.from(k, 'utf8'), Buffer.from(String(obj[k]), 'utf8')]) {
        this.varint(v.length);
        this.parts.push(v);
      }
    }
    return this;
  }

  binary(id, bytes) {
    const b = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes, 'utf8');
    this.field(id, CT.BINARY).varint(b.length);
    this.parts.push(b);
    return this;
  }

  structBegin(id) {
    this.field(id, CT.STRUCT);
    this.stack.push(this.lastId);
    this.lastId = 0;
    return this;
  }

  structEnd() {
    this.raw(0);
    this.lastId = this.stack.pop();
    return this;
  }

  // The top-level struct's stop byte.
  done() {
    this.raw(0);
    return Buffer.concat(this.parts);
  }
}

// ResponseRpcMetadata{payloadMetadata: responseMetadata{}}: a normal reply.
const REPLY_METADATA = new CompactWriter().structBegin(7).structBegin(1).structEnd().structEnd().done();
// The reply metadata with optional headers (otherMetadata, field 3) and a
// checksum {algorithm, checksum, salt} (field 14; values as BigInt).
function replyMetadata({ headers, checksum } = {}) {
  const w = new CompactWriter();
  if (headers && Object.keys(headers).length) w.stringMap(3, headers);
  w.structBegin(7).structBegin(1).structEnd().structEnd();
  if (checksum) {
    w.structBegin(14).int(1, CT.I32, checksum.algorithm).int(2, CT.I64, checksum.checksum)
      .int(3, CT.I64, checksum.salt).structEnd();
  }
  return w.done();
}

// CRC-32C (Castagnoli, reflected) register carried over the bytes from
// `seed`, with no inversion before or after; as a 32-bit unsigned number.
const CRC32C_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0x82F63B78 : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32c(buf, seed) {
  let c = seed >>> 0;
  for (const b of buf) c = (CRC32C_TABLE[(c ^ b) & 0xFF] ^ (c >>> 8)) >>> 0;
  return c;
}

// StreamPayloadMetadata{payloadMetadata: responseMetadata{}}: a stream item.
const ITEM_METADATA = new CompactWriter().structBegin(3).structBegin(1).structEnd().structEnd().done();
// An empty struct: the reply of a void method and a stream's first response.
const EMPTY_STRUCT = Buffer.from([0]);

// ServerPushMetadata{setupResponse{version}}.
function setupResponse(version) {
  return new CompactWriter().structBegin(1).int(1, CT.I32, version).structEnd().done();
}

// ResponseRpcError (or StreamRpcError with `stream`): name_utf8 1, what_utf8 2,
// category 3 (ResponseRpcError only), code 4, load 5 (ResponseRpcError only).
function rpcError({ name, what, category, code, load }, stream = false) {
  const w = new CompactWriter();
  if (name !== undefined) w.binary(1, name);
  if (what !== undefined) w.binary(2, what);
  if (!stream && category !== undefined) w.int(3, CT.I32, category);
  if (code !== undefined) w.int(4, CT.I32, code);
  if (!stream && load !== undefined) w.int(5, CT.I64, load);
  return w.done();
}

// The element result struct of a stream: field 0 holding the element.
function traceItem(bytes) {
  return new CompactWriter().binary(0, bytes).done();
}

function videoItem(timestampNs, data) {
  return new CompactWriter().structBegin(0).int(1, CT.I64, timestampNs).binary(2, data).structEnd().done();
}

module.exports = {
  FrameType, Flag, ErrorCode, FrameError, CompactError, CT,
  MAX_FRAME_LENGTH, MAX_FRAGMENT_PAYLOAD, PROTOCOL_KEY,
  METADATA_MIME_COMPACT, METADATA_MIME_BINARY, DATA_MIME,
  SETUP_KEEPALIVE_INTERVAL, SETUP_MAX_LIFETIME,
  FrameSplitter, parseFrame, typeName, errorCodeName,
  payloadFrame, payloadFrames, errorFrame, keepAliveFrame, requestNFrame, cancelFrame, metadataPushFrame,
  CompactReader, CompactWriter, decodeStruct,
  SETUP_METADATA, REQUEST_METADATA,
  REPLY_METADATA, ITEM_METADATA, replyMetadata, crc32c, EMPTY_STRUCT, setupResponse, rpcError, traceItem, videoItem,
};
