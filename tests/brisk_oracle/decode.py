#!/usr/bin/python3
"""Slow, readable reference decoder for brisk frames.

This is the independent oracle that the C++ decoder is compared against.
It favours obviousness over speed: bit streams are Python integers, tables
are lists, and every rule is checked where it applies.  Any malformed input
raises FormatError with a short reason.

Usage:
  decode.py --jsonl                 JSON lines on stdin -> JSON lines on stdout
  decode.py FILE [--dict DFILE] [--max-window-log N]
"""

import json
import sys

__all__ = ["FormatError", "decode_frames", "xxh64", "parse_dictionary"]


class FormatError(Exception):
    """The input is not a valid sequence of frames (or the dictionary is bad)."""


def fail(reason):
    raise FormatError(reason)


# ---------------------------------------------------------------------------
# XXH64

_M64 = (1 << 64) - 1
_P1 = 0x9E3779B185EBCA87
_P2 = 0xC2B2AE3D27D4EB4F
_P3 = 0x165667B19E3779F9
_P4 = 0x85EBCA77C2B2AE63
_P5 = 0x27D4EB2F165667C5


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M64


def _round(acc, lane):
    acc = (acc + lane * _P2) & _M64
    acc = _rotl(acc, 31)
    return (acc * _P1) & _M64


def _merge(acc, v):
    acc ^= _round(0, v)
    return (acc * _P1 + _P4) & _M64


def xxh64(data, seed=0):
    """64-bit xxHash of `data`."""
    n = len(data)
    i = 0
    if n >= 32:
        v1 = (seed + _P1 + _P2) & _M64
        v2 = (seed + _P2) & _M64
        v3 = seed & _M64
        v4 = (seed - _P1) & _M64
        while i + 32 <= n:
            v1 = _round(v1, int.from_bytes(data[i:i + 8], "little"))
            v2 = _round(v2, int.from_bytes(data[i + 8:i + 16], "little"))
            v3 = _round(v3, int.from_bytes(data[i + 16:i + 24], "little"))
            v4 = _round(v4, int.from_bytes(data[i + 24:i + 32], "little"))
            i += 32
        h = (_rotl(v1, 1) + _rotl(v2, 7) + _rotl(v3, 12) + _rotl(v4, 18)) & _M64
        for v in (v1, v2, v3, v4):
            h = _merge(h, v)
    else:
        h = (seed + _P5) & _M64
    h = (h + n) & _M64
    while i + 8 <= n:
        h ^= _round(0, int.from_bytes(data[i:i + 8], "little"))
        h = (_rotl(h, 27) * _P1 + _P4) & _M64
        i += 8
    if i + 4 <= n:
        h ^= (int.from_bytes(data[i:i + 4], "little") * _P1) & _M64
        h = (_rotl(h, 23) * _P2 + _P3) & _M64
        i += 4
    while i < n:
        h ^= (data[i] * _P5) & _M64
        h = (_rotl(h, 11) * _P1) & _M64
        i += 1
    h ^= h >> 33
    h = (h * _P2) & _M64
    h ^= h >> 29
    h = (h * _P3) & _M64
    h ^= h >> 32
    return h


# ---------------------------------------------------------------------------
# Constants of the format

FRAME_MAGIC = 0xFD2FB528
SKIPPABLE_FIRST = 0x184D2A50
SKIPPABLE_LAST = 0x184D2A5F
DICT_MAGIC = 0xEC30A437
MAX_BLOCK = 131072
# Window logs above this are refused whatever the caller allows.
HARD_MAX_WINDOW_LOG = 31

LL_MAX_CODE, OF_MAX_CODE, ML_MAX_CODE = 35, 31, 52
LL_MAX_LOG, OF_MAX_LOG, ML_MAX_LOG = 9, 8, 9
HUF_WEIGHT_MAX_LOG = 6
HUF_MAX_BITS = 12          # longest Huffman code the reader accepts
HUF_MAX_WEIGHT = 12

# (baseline, extra bits) by code
LL_CODES = [(c, 0) for c in range(16)] + [
    (16, 1), (18, 1), (20, 1), (22, 1), (24, 2), (28, 2), (32, 3), (40, 3),
    (48, 4), (64, 6)] + [(1 << (c - 19), c - 19) for c in range(26, 36)]
ML_CODES = [(c + 3, 0) for c in range(32)] + [
    (35, 1), (37, 1), (39, 1), (41, 1), (43, 2), (47, 2), (51, 3), (59, 3),
    (67, 4), (83, 4), (99, 5), (131, 7)] + [
    ((1 << (c - 36)) + 3, c - 36) for c in range(44, 53)]
assert len(LL_CODES) == 36 and len(ML_CODES) == 53

LL_DEFAULT = ([4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1]
              + [2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1]
              + [-1, -1, -1, -1])
ML_DEFAULT = ([1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
              + [1] * 16 + [1] * 14 + [-1] * 7)
OF_DEFAULT = ([1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1]
              + [1] * 8 + [-1] * 5)


def highbit(x):
    return x.bit_length() - 1


# ---------------------------------------------------------------------------
# Bit readers

class ForwardBits:
    """Little-endian forward bit fields over data[start:end]."""

    def __init__(self, data, start, end):
        self.value = int.from_bytes(data[start:end], "little")
        self.limit = 8 * (end - start)
        self.pos = 0

    def peek(self, n):
        # Bits past the end read as zero; consuming them is an error (see skip).
        return (self.value >> self.pos) & ((1 << n) - 1)

    def skip(self, n):
        self.pos += n
        if self.pos > self.limit:
            fail("table description runs past its input")

    def read(self, n):
        v = self.peek(n)
        self.skip(n)
        return v

    def bytes_used(self):
        return (self.pos + 7) // 8


class BackwardBits:
    """A backward bit stream: read from the end mark down to bit 0.

    pos is the number of unread bits; bit i is bit (i % 8) of byte i // 8."""

    def __init__(self, data):
        if len(data) == 0:
            fail("empty bit stream")
        if data[-1] == 0:
            fail("bit stream without end mark")
        self.data = bytes(data)
        self.pos = 8 * (len(data) - 1) + highbit(data[-1])

    def peek(self, n):
        """The next n bits (bits pos-n .. pos-1) as a number; bits below 0 are 0."""
        if n == 0:
            return 0
        low = self.pos - n
        if self.pos <= 0:
            return 0
        first = max(low, 0) // 8
        last = (self.pos - 1) // 8
        chunk = int.from_bytes(self.data[first:last + 1], "little")
        if low >= 0:
            return (chunk >> (low - 8 * first)) & ((1 << n) - 1)
        return (chunk << -low) & ((1 << n) - 1)

    def read(self, n):
        v = self.peek(n)
        self.pos -= n
        return v

    def overrun(self):
        return self.pos < 0

    def exhausted(self):
        return self.pos == 0


# ---------------------------------------------------------------------------
# FSE table descriptions and decoding tables

def read_fse_description(data, start, end, max_symbol, max_log):
    """Reads normalized counts from data[start:end].

    Returns (counts, accuracy_log, bytes_used).  counts has one entry per
    listed symbol (-1 = "less than one")."""
    bits = ForwardBits(data, start, end)
    log = bits.read(4) + 5
    if log > max_log:
        fail("accuracy log %d above %d" % (log, max_log))
    remaining = 1 << log
    counts = []
    while remaining > 0:
        if len(counts) > max_symbol:
            fail("table description lists too many symbols")
        n = (remaining + 1).bit_length()
        small = (1 << n) - (remaining + 2)
        x = bits.peek(n - 1)
        if x < small:
            v = x
            bits.skip(n - 1)
        else:
            y = bits.peek(n)
            bits.skip(n)
            v = y - small if y >= (1 << (n - 1)) else y
        count = v - 1
        remaining -= 1 if count == -1 else count
        if remaining < 0:
            fail("table description counts exceed the table")
        counts.append(count)
        if count == 0:
            while True:
                flag = bits.read(2)
                for _ in range(flag):
                    if len(counts) > max_symbol:
                        fail("zero run beyond the alphabet")
                    counts.append(0)
                if flag != 3:
                    break
    if len(counts) - 1 > max_symbol:
        fail("table description lists too many symbols")
    if sum(1 for c in counts if c != 0) < 2:
        fail("table description with fewer than two symbols")
    used = bits.bytes_used()
    if used > end - start:
        fail("table description runs past its input")
    return counts, log, used


class FseTable:
    """Decoding table: cells of (symbol, number_of_bits, baseline)."""

    def __init__(self, counts, log):
        size = 1 << log
        self.log = log
        symbols = [None] * size
        high = size - 1
        for s, c in enumerate(counts):
            if c == -1:
                symbols[high] = s
                high -= 1
        step = (size >> 1) + (size >> 3) + 3
        pos = 0
        for s, c in enumerate(counts):
            for _ in range(max(c, 0)):
                symbols[pos] = s
                pos = (pos + step) % size
                while pos > high:
                    pos = (pos + step) % size
        if pos != 0:
            fail("counts do not fill the table")
        nxt = {s: (1 if c == -1 else c) for s, c in enumerate(counts) if c != 0}
        self.cells = []
        for u in range(size):
            s = symbols[u]
            x = nxt[s]
            nxt[s] += 1
            nb = log - highbit(x)
            self.cells.append((s, nb, (x << nb) - size))
        self.symbols = set(s for s, c in enumerate(counts) if c != 0)

    @classmethod
    def rle(cls, symbol):
        t = cls.__new__(cls)
        t.log = 0
        t.cells = [(symbol, 0, 0)]
        t.symbols = {symbol}
        return t


PREDEFINED_LL = FseTable(LL_DEFAULT, 6)
PREDEFINED_ML = FseTable(ML_DEFAULT, 6)
PREDEFINED_OF = FseTable(OF_DEFAULT, 5)


# ---------------------------------------------------------------------------
# Huffman

class HuffmanTable:
    def __init__(self, weights):
        """weights: one per symbol 0..n-1, the implied last one included."""
        total = sum(1 << (w - 1) for w in weights if w > 0)
        self.max_bits = highbit(total)  # total is exactly 2^max_bits here
        m = self.max_bits
        self.weights = weights
        order = sorted((w, s) for s, w in enumerate(weights) if w > 0)
        self.lookup = []
        for w, s in order:
            self.lookup.extend([(s, m + 1 - w)] * (1 << (w - 1)))
        assert len(self.lookup) == 1 << m
        self.symbols = set(s for s, w in enumerate(weights) if w > 0)


def decode_fse_weights(data, start, end):
    counts, log, used = read_fse_description(data, start, end, HUF_MAX_WEIGHT,
                                             HUF_WEIGHT_MAX_LOG)
    if log == 6 and len(counts) - 1 >= 12:
        fail("weight table at accuracy log 6 lists weight 12")
    table = FseTable(counts, log)
    stream = data[start + used:end]
    bits = BackwardBits(stream)
    states = [bits.read(log), bits.read(log)]
    if bits.overrun():
        fail("weight stream too short")
    out = []
    which = 0
    while True:
        sym, nb, base = table.cells[states[which]]
        out.append(sym)
        states[which] = base + bits.read(nb)
        if bits.overrun():
            out.append(table.cells[states[1 - which]][0])
            break
        if len(out) > 255:
            fail("too many Huffman weights")
        which = 1 - which
    if len(out) > 255:
        fail("too many Huffman weights")
    return out


def read_huffman_tree(data, start, end):
    """Returns (HuffmanTable, bytes used) for the description at data[start:end]."""
    if start >= end:
        fail("missing Huffman tree description")
    header = data[start]
    if header >= 128:
        count = header - 127
        size = 1 + (count + 1) // 2
        if start + size > end:
            fail("Huffman weights beyond input")
        weights = []
        for i in range(count):
            b = data[start + 1 + i // 2]
            weights.append(b >> 4 if i % 2 == 0 else b & 15)
    else:
        size = 1 + header
        if start + size > end:
            fail("Huffman weights beyond input")
        weights = decode_fse_weights(data, start + 1, start + size)
    for w in weights:
        if w > HUF_MAX_WEIGHT:
            fail("Huffman weight above %d" % HUF_MAX_WEIGHT)
    total = sum(1 << (w - 1) for w in weights if w > 0)
    if total == 0:
        fail("Huffman weights all zero")
    max_bits = highbit(total) + 1
    if max_bits > HUF_MAX_BITS:
        fail("Huffman code longer than %d bits" % HUF_MAX_BITS)
    gap = (1 << max_bits) - total
    if gap & (gap - 1):
        fail("Huffman weights do not complete a code")
    weights.append(highbit(gap) + 1)
    if len(weights) > 256:
        fail("too many Huffman symbols")
    ones = sum(1 for w in weights if w == 1)
    if ones < 2 or ones % 2:
        fail("Huffman code needs an even number (at least 2) of weight-1 symbols")
    return HuffmanTable(weights), size


def huffman_stream(table, data, count):
    bits = BackwardBits(data)
    m = table.max_bits
    out = bytearray()
    for _ in range(count):
        sym, nb = table.lookup[bits.peek(m)]
        bits.pos -= nb
        if bits.overrun():
            fail("Huffman stream overrun")
        out.append(sym)
    if not bits.exhausted():
        fail("Huffman stream not exactly consumed")
    return out


# ---------------------------------------------------------------------------
# Dictionaries

class Dictionary:
    def __init__(self, content, dict_id=0, huffman=None, tables=None, reps=None):
        self.content = bytes(content)
        self.dict_id = dict_id
        self.huffman = huffman
        self.tables = tables          # (ll, of, ml) or None
        self.reps = reps              # [r1, r2, r3] or None


def parse_dictionary(data):
    data = bytes(data)
    if len(data) < 8 or int.from_bytes(data[:4], "little") != DICT_MAGIC:
        return Dictionary(data)
    if len(data) <= 8:
        fail("dictionary: too short")
    dict_id = int.from_bytes(data[4:8], "little")
    if dict_id == 0:
        fail("dictionary: id 0")
    try:
        pos = 8
        huf, used = read_huffman_tree(data, pos, len(data))
        pos += used
        tables = {}
        for kind, max_sym, max_log in (("of", OF_MAX_CODE, OF_MAX_LOG),
                                       ("ml", ML_MAX_CODE, ML_MAX_LOG),
                                       ("ll", LL_MAX_CODE, LL_MAX_LOG)):
            counts, log, used = read_fse_description(data, pos, len(data), max_sym, max_log)
            tables[kind] = FseTable(counts, log)
            pos += used
        if pos + 12 > len(data):
            fail("repeat offsets missing")
        reps = [int.from_bytes(data[pos + 4 * i:pos + 4 * i + 4], "little") for i in range(3)]
        pos += 12
        content = data[pos:]
        for r in reps:
            if r == 0 or r > len(content):
                fail("repeat offset %d outside the content" % r)
    except FormatError as e:
        fail("dictionary: %s" % e)
    return Dictionary(content, dict_id, huf, (tables["ll"], tables["of"], tables["ml"]), reps)


# ---------------------------------------------------------------------------
# Frames

class FrameState:
    """What carries from block to block within one frame."""

    def __init__(self, dictionary, window_size, block_max):
        self.window_size = window_size
        self.block_max = block_max
        self.dict_content = dictionary.content if dictionary else b""
        self.out = bytearray()
        if dictionary is not None and dictionary.tables is not None:
            self.reps = list(dictionary.reps)
            self.huffman = dictionary.huffman
            self.ll, self.of, self.ml = dictionary.tables
        else:
            self.reps = [1, 4, 8]
            self.huffman = None
            self.ll = self.of = self.ml = None


def parse_frame_header(data, pos, max_window_log):
    """Returns (header dict, position after the header); pos is past the magic."""
    if pos >= len(data):
        fail("truncated frame header")
    fhd = data[pos]
    fcs_flag = fhd >> 6
    single = (fhd >> 5) & 1
    if (fhd >> 3) & 1:
        fail("reserved header bit set")
    checksum = (fhd >> 2) & 1
    did_size = [0, 1, 2, 4][fhd & 3]
    fcs_size = [1 if single else 0, 2, 4, 8][fcs_flag]
    size = 1 + (1 - single) + did_size + fcs_size
    if pos + size > len(data):
        fail("truncated frame header")
    p = pos + 1
    window = None
    if not single:
        wd = data[p]
        p += 1
        exponent, mantissa = wd >> 3, wd & 7
        window_log = 10 + exponent
        if window_log > HARD_MAX_WINDOW_LOG:
            fail("window too large")
        base = 1 << window_log
        window = base + (base >> 3) * mantissa
    dict_id = int.from_bytes(data[p:p + did_size], "little")
    p += did_size
    fcs = None
    if fcs_size:
        fcs = int.from_bytes(data[p:p + fcs_size], "little")
        if fcs_size == 2:
            fcs += 256
    p += fcs_size
    if single:
        window = fcs
    if max_window_log is not None and max(window, 1024) > (1 << max_window_log):
        fail("window above the allowed maximum")
    return {"window": window, "fcs": fcs, "checksum": checksum,
            "dict_id": dict_id, "single": single}, p


def decode_frame(data, pos, dictionary, max_window_log):
    """Decodes the standard frame at data[pos:] (pos past the magic)."""
    hdr, pos = parse_frame_header(data, pos, max_window_log)
    if hdr["dict_id"] != 0:
        if dictionary is None:
            fail("frame needs dictionary %d" % hdr["dict_id"])
        if dictionary.dict_id != hdr["dict_id"]:
            fail("wrong dictionary")
    block_max = min(hdr["window"], MAX_BLOCK)
    st = FrameState(dictionary, hdr["window"], block_max)
    while True:
        if pos + 3 > len(data):
            fail("truncated block header")
        h = int.from_bytes(data[pos:pos + 3], "little")
        pos += 3
        last, btype, bsize = h & 1, (h >> 1) & 3, h >> 3
        if btype == 3:
            fail("reserved block type")
        if bsize > block_max:
            fail("block larger than the maximum")
        if btype == 0:
            if pos + bsize > len(data):
                fail("truncated block")
            st.out += data[pos:pos + bsize]
            pos += bsize
        elif btype == 1:
            if block_max < 1:
                fail("block larger than the maximum")  # its one content byte
            if pos + 1 > len(data):
                fail("truncated block")
            st.out += bytes([data[pos]]) * bsize
            pos += 1
        else:
            if pos + bsize > len(data):
                fail("truncated block")
            decode_compressed_block(st, data, pos, pos + bsize)
            pos += bsize
        if hdr["fcs"] is not None and len(st.out) > hdr["fcs"]:
            fail("content larger than the declared size")
        if last:
            break
    if hdr["fcs"] is not None and len(st.out) != hdr["fcs"]:
        fail("content size differs from the declared size")
    if hdr["checksum"]:
        if pos + 4 > len(data):
            fail("missing checksum")
        stored = int.from_bytes(data[pos:pos + 4], "little")
        pos += 4
        if stored != xxh64(bytes(st.out)) & 0xFFFFFFFF:
            fail("checksum mismatch")
    return bytes(st.out), pos


# ---------------------------------------------------------------------------
# Compressed blocks

def decode_literals(st, data, pos, end):
    """Returns (literals, position after the literals section)."""
    b0 = data[pos]
    ltype, sf = b0 & 3, (b0 >> 2) & 3
    if ltype < 2:
        if sf in (0, 2):
            hsize, regen = 1, b0 >> 3
        elif sf == 1:
            hsize = 2
        else:
            hsize = 3
        if pos + hsize > end:
            fail("truncated literals header")
        if sf == 1:
            regen = (b0 >> 4) + (data[pos + 1] << 4)
        elif sf == 3:
            regen = (b0 >> 4) + (data[pos + 1] << 4) + (data[pos + 2] << 12)
        if regen > st.block_max:
            fail("literals larger than the block maximum")
        pos += hsize
        if ltype == 0:
            if pos + regen > end:
                fail("raw literals beyond the block")
            return bytes(data[pos:pos + regen]), pos + regen
        if pos + 1 > end:
            fail("RLE literals beyond the block")
        return bytes([data[pos]]) * regen, pos + 1

    hsize, nbits = [(3, 10), (3, 10), (4, 14), (5, 18)][sf]
    streams = 1 if sf == 0 else 4
    if pos + hsize > end:
        fail("truncated literals header")
    h = int.from_bytes(data[pos:pos + hsize], "little")
    mask = (1 << nbits) - 1
    regen = (h >> 4) & mask
    csize = (h >> (4 + nbits)) & mask
    if regen > st.block_max:
        fail("literals larger than the block maximum")
    pos += hsize
    if pos + csize > end:
        fail("compressed literals beyond the block")
    if streams == 4 and regen < 6:
        fail("four literal streams for fewer than 6 literals")
    lit_end = pos + csize
    if ltype == 2:
        table, used = read_huffman_tree(data, pos, lit_end)
        st.huffman = table
        pos += used
    else:
        if st.huffman is None:
            fail("treeless literals without a Huffman table")
        table = st.huffman
    if streams == 1:
        lits = huffman_stream(table, data[pos:lit_end], regen)
    else:
        if pos + 6 > lit_end:
            fail("jump table beyond the literals")
        s1, s2, s3 = (int.from_bytes(data[pos + 2 * i:pos + 2 * i + 2], "little") for i in range(3))
        pos += 6
        s4 = lit_end - pos - s1 - s2 - s3
        if s4 < 1:
            fail("jump table sizes exceed the literals")
        q = (regen + 3) // 4
        counts = [q, q, q, regen - 3 * q]
        if counts[3] < 0:
            fail("impossible four-stream split")
        lits = bytearray()
        for size, count in zip((s1, s2, s3, s4), counts):
            if size < 1:
                fail("empty Huffman stream")
            lits += huffman_stream(table, data[pos:pos + size], count)
            pos += size
        assert pos == lit_end
    return bytes(lits), lit_end


def read_seq_table(st, kind, mode, data, pos, end):
    max_sym, max_log, predefined = {
        "ll": (LL_MAX_CODE, LL_MAX_LOG, PREDEFINED_LL),
        "of": (OF_MAX_CODE, OF_MAX_LOG, PREDEFINED_OF),
        "ml": (ML_MAX_CODE, ML_MAX_LOG, PREDEFINED_ML)}[kind]
    if mode == 0:
        return predefined, pos
    if mode == 1:
        if pos >= end:
            fail("missing RLE code")
        code = data[pos]
        if code > max_sym:
            fail("RLE code %d above %d" % (code, max_sym))
        return FseTable.rle(code), pos + 1
    if mode == 2:
        counts, log, used = read_fse_description(data, pos, end, max_sym, max_log)
        return FseTable(counts, log), pos + used
    table = getattr(st, kind)
    if table is None:
        fail("repeat mode without a table")
    return table, pos


def decode_compressed_block(st, data, pos, end):
    start_len = len(st.out)
    if pos >= end:
        fail("empty compressed block")
    lits, pos = decode_literals(st, data, pos, end)

    if pos >= end:
        fail("missing sequences section")
    b0 = data[pos]
    if b0 < 128:
        nseq = b0
        pos += 1
    elif b0 < 255:
        if pos + 2 > end:
            fail("truncated sequence count")
        nseq = ((b0 - 128) << 8) + data[pos + 1]
        pos += 2
    else:
        if pos + 3 > end:
            fail("truncated sequence count")
        nseq = data[pos + 1] + (data[pos + 2] << 8) + 0x7F00
        pos += 3

    if nseq == 0:
        if pos != end:
            fail("bytes after an empty sequences section")
        if len(lits) > st.block_max:
            fail("block output larger than the maximum")
        st.out += lits
        return

    if pos >= end:
        fail("missing compression modes")
    modes = data[pos]
    pos += 1
    if modes & 3:
        fail("reserved mode bits set")
    ll, pos = read_seq_table(st, "ll", modes >> 6, data, pos, end)
    of, pos = read_seq_table(st, "of", (modes >> 4) & 3, data, pos, end)
    ml, pos = read_seq_table(st, "ml", (modes >> 2) & 3, data, pos, end)
    st.ll, st.of, st.ml = ll, of, ml

    bits = BackwardBits(data[pos:end])
    s_ll = bits.read(ll.log)
    s_of = bits.read(of.log)
    s_ml = bits.read(ml.log)
    seqs = []
    for i in range(nseq):
        ll_code, ll_nb, ll_base = ll.cells[s_ll]
        of_code, of_nb, of_base = of.cells[s_of]
        ml_code, ml_nb, ml_base = ml.cells[s_ml]
        offset_value = (1 << of_code) + bits.read(of_code)
        mbase, mextra = ML_CODES[ml_code]
        match_len = mbase + bits.read(mextra)
        lbase, lextra = LL_CODES[ll_code]
        lit_len = lbase + bits.read(lextra)
        seqs.append((lit_len, offset_value, match_len))
        if i != nseq - 1:
            s_ll = ll_base + bits.read(ll_nb)
            s_ml = ml_base + bits.read(ml_nb)
            s_of = of_base + bits.read(of_nb)
        if bits.overrun():
            fail("sequence stream overrun")
    if not bits.exhausted():
        fail("sequence stream not exactly consumed")

    out = st.out
    lit_pos = 0
    dict_len = len(st.dict_content)
    window = st.window_size
    for lit_len, offset_value, match_len in seqs:
        if lit_len > len(lits) - lit_pos:
            fail("literal length beyond the literals")
        out += lits[lit_pos:lit_pos + lit_len]
        lit_pos += lit_len
        r1, r2, r3 = st.reps
        if offset_value > 3:
            d = offset_value - 3
            st.reps = [d, r1, r2]
        else:
            k = offset_value - 1 + (1 if lit_len == 0 else 0)
            if k == 0:
                d = r1
            elif k == 1:
                d = r2
                st.reps = [r2, r1, r3]
            elif k == 2:
                d = r3
                st.reps = [r3, r1, r2]
            else:
                d = r1 - 1
                if d == 0:
                    fail("repeat offset of zero")
                st.reps = [d, r1, r2]
        produced = len(out)
        if d > produced + dict_len:
            fail("offset beyond the history")
        if d > window and produced > window:
            fail("offset beyond the window")
        if len(out) - start_len + match_len > st.block_max:
            fail("block output larger than the maximum")
        src = produced - d
        if src >= 0 and d >= match_len:
            out += out[src:src + match_len]
        else:
            for _ in range(match_len):
                if src < 0:
                    out.append(st.dict_content[dict_len + src])
                else:
                    out.append(out[src])
                src += 1
    out += lits[lit_pos:]
    if len(out) - start_len > st.block_max:
        fail("block output larger than the maximum")


# ---------------------------------------------------------------------------
# Whole inputs

def decode_frames(data, dict=None, max_window_log=None):
    """Decodes a concatenation of frames; returns the content as bytes."""
    data = bytes(data)
    dictionary = parse_dictionary(dict) if dict else None
    out = bytearray()
    pos = 0
    while pos < len(data):
        if pos + 4 > len(data):
            fail("trailing bytes after the last frame")
        magic = int.from_bytes(data[pos:pos + 4], "little")
        if SKIPPABLE_FIRST <= magic <= SKIPPABLE_LAST:
            if pos + 8 > len(data):
                fail("truncated skippable frame")
            size = int.from_bytes(data[pos + 4:pos + 8], "little")
            if size >= (1 << 32) - 8:
                fail("skippable frame too large")
            if pos + 8 + size > len(data):
                fail("truncated skippable frame")
            pos += 8 + size
            continue
        if magic != FRAME_MAGIC:
            fail("not a frame" if pos == 0 else "trailing bytes after the last frame")
        content, pos = decode_frame(data, pos + 4, dictionary, max_window_log)
        out += content
    return bytes(out)


def _jsonl():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
            frame = bytes.fromhex(req.get("frame") or "")
            d = req.get("dict")
            d = bytes.fromhex(d) if d else None
            content = decode_frames(frame, d, req.get("max_window_log"))
            reply = {"ok": True, "content": content.hex()}
        except FormatError as e:
            reply = {"ok": False, "error": str(e)}
        except (ValueError, TypeError, AttributeError) as e:
            reply = {"ok": False, "error": "bad request: %s" % e}
        except Exception as e:  # a fault of this decoder, not of the input
            import traceback
            traceback.print_exc()
            reply = {"ok": False, "error": "oracle internal error: %r" % e}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


def main(argv):
    if argv[1:] == ["--jsonl"]:
        _jsonl()
        return 0
    args = argv[1:]
    path = dict_path = None
    mwl = None
    while args:
        a = args.pop(0)
        if a == "--dict" and args:
            dict_path = args.pop(0)
        elif a == "--max-window-log" and args:
            mwl = int(args.pop(0))
        elif path is None and not a.startswith("--"):
            path = a
        else:
            sys.stderr.write(__doc__)
            return 2
    if path is None:
        sys.stderr.write(__doc__)
        return 2
    with open(path, "rb") as f:
        data = f.read()
    d = None
    if dict_path:
        with open(dict_path, "rb") as f:
            d = f.read()
    try:
        content = decode_frames(data, d, mwl)
    except FormatError as e:
        sys.stderr.write("error: %s\n" % e)
        return 1
    sys.stdout.buffer.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
