#!/usr/bin/python3
"""Generator of valid brisk frames for exercising decoders.

From a seed it builds random contents (text-like, runs, random bytes,
repeats) and encodes them with every form the format allows: raw, RLE and
compressed blocks; raw, RLE, Huffman (1 or 4 streams, weights described raw
or FSE-compressed) and treeless literals; sequences with predefined, RLE,
FSE-described and repeated tables; repeat offsets; matches into earlier
blocks and into a dictionary (raw content or full, with its own tables);
single-segment and windowed headers, with and without checksum, with
skippable frames between frames.  Matches are found naively: the output only
has to be valid.  Every line is decoded again with decode.py before it is
written.

Usage: generate.py --seed S --count K   (JSON lines on stdout)
"""

import heapq
import json
import random
import sys

import decode as D

MAX_BLOCK = 131072


# ---------------------------------------------------------------------------
# Bit writers

class BackWriter:
    """Backward bit stream: the field written first is read last."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nacc = 0

    def write(self, v, nb):
        assert 0 <= v < (1 << nb) or (nb == 0 and v == 0), (v, nb)
        self.acc |= v << self.nacc
        self.nacc += nb
        while self.nacc >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.nacc -= 8

    def finish(self):
        self.write(1, 1)   # the end mark
        if self.nacc:
            self.write(0, 8 - self.nacc)
        return bytes(self.out)


def stream_from_reads(reads):
    """reads: the (value, bits) a decoder reads, in its order."""
    w = BackWriter()
    for v, nb in reversed(reads):
        w.write(v, nb)
    return w.finish()


class ForwardWriter:
    def __init__(self):
        self.value = 0
        self.n = 0

    def write(self, v, nb):
        assert 0 <= v < (1 << nb)
        self.value |= v << self.n
        self.n += nb

    def bytes(self):
        return self.value.to_bytes((self.n + 7) // 8, "little")


# ---------------------------------------------------------------------------
# FSE: normalised counts, descriptions, encoding by inverting the decode table

def normalize(freqs, log, rnd, lt1=True):
    """freqs: {symbol: frequency >= 1}, at least 2 symbols, at most 2^log."""
    size = 1 << log
    total = sum(freqs.values())
    syms = sorted(freqs)
    assert 2 <= len(syms) <= size
    counts = {}
    for s in syms:
        counts[s] = max(1, freqs[s] * size // total)
    diff = size - sum(counts.values())
    while diff < 0:
        s = max(syms, key=lambda t: counts[t])
        take = min(-diff, counts[s] - 1)
        counts[s] -= take
        diff += take
    if diff > 0:
        counts[max(syms, key=lambda t: freqs[t])] += diff
    if lt1:
        for s in syms:
            if counts[s] == 1 and rnd.random() < 0.4:
                counts[s] = -1
    out = [0] * (syms[-1] + 1)
    for s in syms:
        out[s] = counts[s]
    if sum(1 for c in out if c != 0) < 2:
        raise AssertionError("normalize produced a single symbol")
    return out


def write_fse_description(counts, log):
    while counts and counts[-1] == 0:
        counts = counts[:-1]
    w = ForwardWriter()
    w.write(log - 5, 4)
    remaining = 1 << log
    i = 0
    while remaining > 0:
        c = counts[i]
        v = c + 1
        n = (remaining + 1).bit_length()
        small = (1 << n) - (remaining + 2)
        if v < small:
            w.write(v, n - 1)
        elif v < (1 << (n - 1)):
            w.write(v, n)
        else:
            w.write(v + small, n)
        remaining -= 1 if c == -1 else c
        i += 1
        if c == 0:
            run = 0
            while i + run < len(counts) and counts[i + run] == 0:
                run += 1
            i += run
            while run >= 3:
                w.write(3, 2)
                run -= 3
            w.write(run, 2)
    assert i == len(counts)
    return w.bytes()


class FseEncoder:
    def __init__(self, table):
        self.table = table
        self.log = table.log
        self.by_sym = {}
        for u, (s, nb, base) in enumerate(table.cells):
            self.by_sym.setdefault(s, []).append((base, nb, u))

    def any_state(self, s, rnd, need_bits=False):
        cands = [u for base, nb, u in self.by_sym[s] if nb >= 1 or not need_bits]
        return rnd.choice(cands)

    def prev_state(self, s, next_state):
        """The state holding s whose transition reaches next_state."""
        for base, nb, u in self.by_sym[s]:
            if base <= next_state < base + (1 << nb):
                return u, next_state - base, nb
        raise AssertionError("no cell of %d reaches %d" % (s, next_state))


def chain_states(enc, symbols, rnd):
    """States for one interleaved FSE stream; returns (states, transition bits)."""
    n = len(symbols)
    states = [None] * n
    trans = [None] * n
    states[n - 1] = enc.any_state(symbols[n - 1], rnd)
    for i in range(n - 2, -1, -1):
        u, bits, nb = enc.prev_state(symbols[i], states[i + 1])
        states[i] = u
        trans[i] = (bits, nb)
    return states, trans


# ---------------------------------------------------------------------------
# Huffman

def huffman_lengths(freqs, max_bits=11):
    freqs = dict(freqs)
    while True:
        heap = [(f, s, (s,)) for s, f in freqs.items()]
        heapq.heapify(heap)
        depth = {s: 0 for s in freqs}
        k = 1 << 20
        while len(heap) > 1:
            f1, _, a = heapq.heappop(heap)
            f2, _, b = heapq.heappop(heap)
            for s in a + b:
                depth[s] += 1
            heapq.heappush(heap, (f1 + f2, k, a + b))
            k += 1
        if max(depth.values()) <= max_bits:
            return depth
        freqs = {s: (f + 1) // 2 for s, f in freqs.items()}


class HufCode:
    def __init__(self, lengths):
        """lengths: {symbol: code length}, a complete prefix code."""
        self.max_bits = max(lengths.values())
        m = self.max_bits
        self.weights = {s: m + 1 - n for s, n in lengths.items()}
        order = sorted((w, s) for s, w in self.weights.items())
        self.codes = {}
        entry = 0
        for w, s in order:
            self.codes[s] = (entry >> (w - 1), m + 1 - w)
            entry += 1 << (w - 1)
        assert entry == 1 << m
        self.symbols = set(lengths)
        self.last = max(lengths)

    def weight_list(self):
        """Weights of symbols 0 .. last-1 (the last one is implied)."""
        return [self.weights.get(s, 0) for s in range(self.last)]

    def stream(self, lits):
        w = BackWriter()
        for b in reversed(lits):
            code, nb = self.codes[b]
            w.write(code, nb)
        return w.finish()


def huffman_description(code, rnd, form):
    """Tree description in 'raw' or 'fse' form, or None when that form cannot hold it."""
    ws = code.weight_list()
    k = len(ws)
    if form == "raw":
        if k < 1 or k > 128:
            return None
        nib = ws + [0] * (k % 2)
        return bytes([127 + k]) + bytes((nib[i] << 4) | nib[i + 1] for i in range(0, len(nib), 2))
    if k < 2:
        return None
    freqs = {}
    for w in ws:
        freqs[w] = freqs.get(w, 0) + 1
    if len(freqs) < 2:
        # a second weight value with a share of the table (it is never emitted)
        extra = 0 if 0 not in freqs else 1
        freqs[extra] = 1
    log = rnd.choice([5, 6]) if len(freqs) <= 32 else 6
    counts = normalize(freqs, log, rnd)
    desc = write_fse_description(counts, log)
    table = D.FseTable(counts, log)
    enc = FseEncoder(table)
    states = [None] * k
    states[k - 1] = enc.any_state(ws[k - 1], rnd)
    # the state of the second-to-last weight must read at least one bit, so that
    # its update runs past the start of the stream and ends the weights
    states[k - 2] = enc.any_state(ws[k - 2], rnd, need_bits=True)
    trans = [None] * k
    for i in range(k - 3, -1, -1):
        u, bits, nb = enc.prev_state(ws[i], states[i + 2])
        states[i] = u
        trans[i] = (bits, nb)
    reads = [(states[0], log), (states[1], log)] + [trans[i] for i in range(k - 2)]
    body = desc + stream_from_reads(reads)
    if len(body) > 127:
        return None
    return bytes([len(body)]) + body


# ---------------------------------------------------------------------------
# Sequence codes

def _code_lookup(codes, first, last):
    table = []
    for c, (base, nb) in enumerate(codes):
        for v in range(base, base + (1 << nb)):
            table.append((c, v - base, nb))
    assert len(table) == last - first + 1
    return table


_LL_LOOKUP = _code_lookup(D.LL_CODES, 0, 131071)
_ML_LOOKUP = _code_lookup(D.ML_CODES, 3, 131074)


def ll_code(v):
    """(code, extra value, extra bits) for a literal length."""
    return _LL_LOOKUP[v]


def ml_code(v):
    """(code, extra value, extra bits) for a match length."""
    return _ML_LOOKUP[v - 3]


def of_code(ov):
    c = ov.bit_length() - 1
    return c, ov - (1 << c), c


def take_offset(reps, ll, ov):
    """The offset a decoder takes for Offset_Value ov, and the new repeat offsets."""
    r1, r2, r3 = reps
    if ov > 3:
        return ov - 3, (ov - 3, r1, r2)
    k = ov - 1 + (1 if ll == 0 else 0)
    if k == 0:
        return r1, reps
    if k == 1:
        return r2, (r2, r1, r3)
    if k == 2:
        return r3, (r3, r1, r2)
    return r1 - 1, (r1 - 1, r1, r2)


def choose_offset_value(reps, ll, d, rnd):
    if rnd.random() < 0.9:
        for ov in (1, 2, 3):
            got, _ = take_offset(reps, ll, ov)
            if got == d:
                return ov
    return d + 3


# ---------------------------------------------------------------------------
# Contents

def make_words(rnd):
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    return ["".join(rnd.choice(letters[:rnd.randint(6, 26)]) for _ in range(rnd.randint(1, 9)))
            for _ in range(rnd.randint(5, 60))]


def make_content(rnd, size, dict_content=b"", kinds=None):
    words = make_words(rnd)
    out = bytearray()
    kinds = kinds or ["text", "text", "run", "random", "repeat", "log", "dict", "skewed"]
    while len(out) < size:
        kind = rnd.choice(kinds)
        n = min(size - len(out), rnd.choice([1, 4, 16, 64, 300, 2000, 20000]))
        if kind == "text":
            piece = bytearray()
            while len(piece) < n:
                piece += rnd.choice(words).encode() + rnd.choice([b" ", b" ", b", ", b".\n"])
            out += piece[:n]
        elif kind == "run":
            out += bytes([rnd.randrange(256)]) * n
        elif kind == "random":
            out += bytes(rnd.getrandbits(8) for _ in range(n))
        elif kind == "repeat" and out:
            start = rnd.randrange(len(out))
            piece = out[start:start + n]
            out += piece
        elif kind == "log":
            while n > 0:
                line = ("%05d %s id=%d\n" % (rnd.randrange(100000), rnd.choice(words),
                                             rnd.randrange(1000))).encode()
                out += line[:n]
                n -= len(line)
        elif kind == "dict" and dict_content:
            start = rnd.randrange(len(dict_content))
            out += dict_content[start:start + n]
        elif kind == "small":
            out += bytes(rnd.choice(b"ab") for _ in range(n))
        elif kind == "skewed":
            # roughly geometric byte frequencies: long Huffman codes
            out += bytes(min(255, int(rnd.expovariate(0.7))) for _ in range(n))
        elif kind == "long":
            # one long run or one long stretch of random bytes
            m = min(size - len(out), rnd.randint(65536, 131072))
            if rnd.random() < 0.5:
                out += bytes([rnd.randrange(256)]) * m
            else:
                out += bytes(rnd.getrandbits(8) for _ in range(m))
    return bytes(out[:size])


# ---------------------------------------------------------------------------
# Frame encoding

class Tables:
    """Entropy state in force, as the decoder will see it."""

    def __init__(self):
        self.huf = None             # HufCode
        self.seq = {"ll": None, "of": None, "ml": None}   # decode.FseTable
        self.reps = (1, 4, 8)

    def copy(self):
        t = Tables()
        t.huf = self.huf
        t.seq = dict(self.seq)
        t.reps = self.reps
        return t


PREDEFINED = {"ll": D.PREDEFINED_LL, "of": D.PREDEFINED_OF, "ml": D.PREDEFINED_ML}
KIND_LIMITS = {"ll": (35, 9), "of": (31, 8), "ml": (52, 9)}


class FrameEncoder:
    def __init__(self, rnd, content, dictionary, window, tags, max_match=None):
        self.rnd = rnd
        self.content = content
        self.dict_content = dictionary.content if dictionary else b""
        self.hist = self.dict_content + content
        self.dlen = len(self.dict_content)
        self.window = window
        self.tags = tags
        self.max_match = max_match
        self.state = Tables()
        if dictionary is not None and dictionary.tables is not None:
            self.state.huf = dictionary.gen_huf
            ll, of, ml = dictionary.tables
            self.state.seq = {"ll": ll, "of": of, "ml": ml}
            self.state.reps = tuple(dictionary.reps)
        self.first_huf = self.state.huf
        self.first_tables = {k: t for k, t in self.state.seq.items() if t is not None}
        self.index = {}
        self.indexed = 0     # history positions indexed so far
        self.index_upto(self.dlen)

    def index_upto(self, hpos):
        h = self.hist
        for i in range(self.indexed, max(self.indexed, min(hpos, len(h) - 3))):
            self.index.setdefault(h[i:i + 4], []).append(i)
        self.indexed = max(self.indexed, min(hpos, len(h) - 3))

    def offset_ok(self, p, d):
        if d < 1 or d > p + self.dlen:
            return False
        return d < self.window or (p < self.window and d > p)

    def match_len(self, hp, d, limit):
        h = self.hist
        n = 0
        while n < limit and h[hp + n] == h[hp + n - d]:
            n += 1
        return n

    def find_sequences(self, bstart, bend, reps):
        """Greedy parse of content[bstart:bend]; returns (literals, [(ll, ov, ml)])."""
        rnd = self.rnd
        h = self.hist
        dl = self.dlen
        seqs = []
        lits = bytearray()
        p = bstart
        lit_start = p
        cap = self.max_match or 131074
        while p < bend:
            limit = min(bend - p, cap)
            best = (0, 0)
            if limit >= 3:
                ll = p - lit_start
                cands = [reps[0], reps[1], reps[2]] if ll else [reps[1], reps[2], reps[0] - 1]
                for d in cands:
                    if self.offset_ok(p, d):
                        n = self.match_len(dl + p, d, limit)
                        if n >= 3 and n > best[0]:
                            best = (n, d)
                if bend - p >= 4:
                    self.index_upto(dl + p)
                    for hpos in self.index.get(h[dl + p:dl + p + 4], [])[-8:]:
                        d = dl + p - hpos
                        if self.offset_ok(p, d):
                            n = self.match_len(dl + p, d, limit)
                            if n > best[0] + 1:
                                best = (n, d)
            if best[0] >= 3 and rnd.random() < 0.97:
                n, d = best
                ll = p - lit_start
                lits += h[dl + lit_start:dl + p]
                ov = choose_offset_value(reps, ll, d, rnd)
                got, reps = take_offset(reps, ll, ov)
                assert got == d
                self.tags.add("repcode" if ov <= 3 else "new-offset")
                if d > p:
                    self.tags.add("match-dict")
                    if d >= self.window:
                        self.tags.add("match-dict-beyond-window")
                elif p - d < bstart:
                    self.tags.add("match-earlier-block")
                if n >= 3 and p - d < 0 <= p - d + n:
                    self.tags.add("match-dict-to-frame")
                seqs.append((ll, ov, n))
                if ll >= 65536:
                    self.tags.add("long-literal-length")
                if n >= 65539:
                    self.tags.add("long-match")
                p += n
                lit_start = p
            else:
                p += 1
        lits += h[dl + lit_start:dl + bend]
        return bytes(lits), seqs, reps

    # -- literals ----------------------------------------------------------

    def literals_section(self, lits, st):
        rnd = self.rnd
        r = len(lits)
        distinct = set(lits)
        options = ["raw"]
        if r and len(distinct) == 1:
            options += ["rle"] * 3
        if r >= 1:
            options += ["huf"] * 4
        if st.huf is not None and r >= 1 and distinct <= st.huf.symbols:
            options += ["treeless"] * 3
        if r == 0:
            options.append("rle")
        mode = rnd.choice(options)
        if mode == "raw":
            self.tags.add("lit-raw")
            return raw_rle_header(0, r, rnd) + lits
        if mode == "rle":
            self.tags.add("lit-rle")
            return raw_rle_header(1, r, rnd) + bytes([lits[0] if r else rnd.randrange(256)])
        if mode == "huf":
            freqs = {}
            for b in lits:
                freqs[b] = freqs.get(b, 0) + 1
            while len(freqs) < 2 or rnd.random() < 0.1:
                freqs.setdefault(rnd.randrange(256), 1)
            code = HufCode(huffman_lengths(freqs))
            forms = ["raw", "fse"]
            rnd.shuffle(forms)
            for form in forms:
                desc = huffman_description(code, rnd, form)
                if desc is not None:
                    break
            else:
                self.tags.add("lit-raw")
                return raw_rle_header(0, r, rnd) + lits
            sec = huffman_streams(2, code, lits, desc, rnd)
            if sec is None:
                self.tags.add("lit-raw")
                return raw_rle_header(0, r, rnd) + lits
            st.huf = code
            self.tags.add("lit-huf%d-%s" % (sec[1], form))
            if code.max_bits == 11:
                self.tags.add("huf-11-bit-codes")
            if len(code.symbols) == 256:
                self.tags.add("huf-256-symbols")
            return sec[0]
        sec = huffman_streams(3, st.huf, lits, b"", rnd)
        if sec is None:
            self.tags.add("lit-raw")
            return raw_rle_header(0, r, rnd) + lits
        self.tags.add("lit-treeless%d" % sec[1])
        if st.huf is self.first_huf:
            self.tags.add("lit-treeless-dict-table")
        return sec[0]

    # -- sequences ---------------------------------------------------------

    def sequences_section(self, seqs, st):
        rnd = self.rnd
        n = len(seqs)
        if n < 128:
            out = bytes([n]) if rnd.random() < 0.9 else bytes([128, n])
        elif n < 0x7F00:
            out = bytes([128 + (n >> 8), n & 0xFF])
        else:
            out = bytes([255]) + (n - 0x7F00).to_bytes(2, "little")
        self.tags.add("nseq-%dbyte" % len(out))
        if n == 0:
            return out
        fields = {"ll": [], "of": [], "ml": []}
        for ll, ov, ml in seqs:
            fields["ll"].append(ll_code(ll))
            fields["of"].append(of_code(ov))
            fields["ml"].append(ml_code(ml))
        modes = 0
        descs = b""
        tables = {}
        for kind, shift in (("ll", 6), ("of", 4), ("ml", 2)):
            codes = [c for c, _, _ in fields[kind]]
            distinct = set(codes)
            max_sym, max_log = KIND_LIMITS[kind]
            options = []
            if distinct <= PREDEFINED[kind].symbols:
                options += ["pre"] * 2
            if len(distinct) == 1:
                options += ["rle"] * 2
            options += ["fse"] * 3
            if st.seq[kind] is not None and distinct <= st.seq[kind].symbols:
                options += ["rep"] * 2
            mode = rnd.choice(options)
            self.tags.add("seq-%s-%s" % (kind, mode))
            if mode == "pre":
                tables[kind] = PREDEFINED[kind]
            elif mode == "rle":
                modes |= 1 << shift
                descs += bytes([codes[0]])
                tables[kind] = D.FseTable.rle(codes[0])
            elif mode == "rep":
                if st.seq[kind] is self.first_tables.get(kind):
                    self.tags.add("seq-rep-dict-table")
                modes |= 3 << shift
                tables[kind] = st.seq[kind]
            else:
                modes |= 2 << shift
                freqs = {}
                for c in codes:
                    freqs[c] = freqs.get(c, 0) + 1
                while len(freqs) < 2 or rnd.random() < 0.15:
                    freqs.setdefault(rnd.randrange(max_sym + 1), 1)
                lo = max(5, (len(freqs) - 1).bit_length())
                log = rnd.randint(lo, max_log)
                counts = normalize(freqs, log, rnd)
                descs += write_fse_description(counts, log)
                tables[kind] = D.FseTable(counts, log)
        out += bytes([modes]) + descs
        enc = {k: FseEncoder(tables[k]) for k in tables}
        chains = {}
        for k in ("ll", "of", "ml"):
            chains[k] = chain_states(enc[k], [c for c, _, _ in fields[k]], rnd)
        reads = [(chains["ll"][0][0], tables["ll"].log), (chains["of"][0][0], tables["of"].log),
                 (chains["ml"][0][0], tables["ml"].log)]
        for i in range(n):
            _, ofx, ofn = fields["of"][i]
            _, mlx, mln = fields["ml"][i]
            _, llx, lln = fields["ll"][i]
            reads += [(ofx, ofn), (mlx, mln), (llx, lln)]
            if i != n - 1:
                reads += [chains["ll"][1][i], chains["ml"][1][i], chains["of"][1][i]]
        st.seq = tables
        return out + stream_from_reads(reads)

    def compressed_block(self, bstart, bend):
        """Returns (content bytes, new state, tags of the forms used)."""
        st = self.state.copy()
        frame_tags, self.tags = self.tags, set()
        lits, seqs, reps = self.find_sequences(bstart, bend, st.reps)
        if seqs:
            st.reps = reps
        sec = self.literals_section(lits, st)
        sec += self.sequences_section(seqs, st)
        block_tags, self.tags = self.tags, frame_tags
        return sec, st, block_tags


def raw_rle_header(ltype, r, rnd):
    forms = []
    if r <= 31:
        # one byte: bit 2 clear, the size in bits 7-3 (so "size format 2" is this
        # same form with an odd size)
        forms += [0, 0]
    if r <= 4095:
        forms.append(1)
    forms.append(3)
    sf = rnd.choice(forms)
    if sf == 0:
        return bytes([ltype | r << 3])
    if sf == 1:
        return bytes([ltype | 1 << 2 | (r & 15) << 4, r >> 4])
    return bytes([ltype | 3 << 2 | (r & 15) << 4, (r >> 4) & 0xFF, r >> 12])


def huffman_streams(ltype, code, lits, desc, rnd):
    """Compressed (ltype 2, desc given) or treeless (ltype 3) literals section;
    returns (bytes, number of streams) or None when no header form holds it."""
    r = len(lits)
    options = []
    if r <= 1023:
        options.append(1)
    if r >= 6:
        options += [4, 4]
    rnd.shuffle(options)
    for streams in options:
        if streams == 1:
            body = desc + code.stream(lits)
        else:
            q = (r + 3) // 4
            parts = [lits[0:q], lits[q:2 * q], lits[2 * q:3 * q], lits[3 * q:]]
            ss = [code.stream(p) for p in parts]
            if any(len(x) > 65535 for x in ss[:3]):
                continue
            body = desc + b"".join(len(x).to_bytes(2, "little") for x in ss[:3]) + b"".join(ss)
        c = len(body)
        if streams == 1:
            forms = [0] if c <= 1023 else []
        else:
            forms = [sf for sf, lim in ((1, 1023), (2, 16383), (3, 262143))
                     if r <= lim and c <= lim]
        if not forms:
            continue
        sf = rnd.choice(forms)
        hsize, nbits = [(3, 10), (3, 10), (4, 14), (5, 18)][sf]
        hval = ltype | sf << 2 | r << 4 | c << (4 + nbits)
        return hval.to_bytes(hsize, "little") + body, streams
    return None


# ---------------------------------------------------------------------------
# Dictionaries

class GenDict:
    def __init__(self, raw_bytes, content, dict_id=0, gen_huf=None, tables=None, reps=None):
        self.bytes = raw_bytes
        self.content = content
        self.dict_id = dict_id
        self.gen_huf = gen_huf
        self.tables = tables
        self.reps = reps


def make_dictionary(rnd, tags):
    size = rnd.choice([8, 20, 200, 1000, 3000])
    content = make_content(rnd, size, kinds=["text", "log", "run", "random"])
    if rnd.random() < 0.5 and content[:4] != b"\x37\xa4\x30\xec":
        tags.add("dict-raw")
        return GenDict(content, content)
    tags.add("dict-full")
    while True:
        dict_id = rnd.choice([rnd.randint(1, 255), rnd.randint(256, 65535),
                              rnd.randint(1, 2 ** 32 - 1)])
        if dict_id:
            break
    # Huffman table: every symbol of the content, plus a random spread of others
    freqs = {}
    for b in content:
        freqs[b] = freqs.get(b, 0) + 4
    for b in range(256):
        if rnd.random() < 0.3 or b in b" etaoinshrdlu\n.,0123456789":
            freqs.setdefault(b, 1)
    if len(freqs) < 2:
        freqs[0] = freqs.get(0, 0) + 1
        freqs[255] = 1
    code = HufCode(huffman_lengths(freqs))
    desc = None
    for form in rnd.sample(["raw", "fse"], 2):
        desc = huffman_description(code, rnd, form)
        if desc is not None:
            break
    if desc is None:
        return make_dictionary(rnd, tags)
    body = bytearray(desc)
    tables = {}
    for kind, nsym in (("of", rnd.randint(2, 32)), ("ml", rnd.randint(2, 53)),
                       ("ll", rnd.randint(2, 36))):
        max_sym, max_log = KIND_LIMITS[kind]
        freqs = {s: rnd.randint(1, 50) for s in range(nsym)}
        lo = max(5, (len(freqs) - 1).bit_length())
        log = rnd.randint(lo, max_log)
        counts = normalize(freqs, log, rnd)
        body += write_fse_description(counts, log)
        tables[kind] = D.FseTable(counts, log)
    reps = [rnd.randint(1, min(len(content), 64)) for _ in range(3)]
    body += b"".join(r.to_bytes(4, "little") for r in reps)
    raw = (0xEC30A437).to_bytes(4, "little") + dict_id.to_bytes(4, "little") + bytes(body) + content
    return GenDict(raw, content, dict_id, code, (tables["ll"], tables["of"], tables["ml"]), reps)


# ---------------------------------------------------------------------------
# Frames

def frame_header(rnd, size, dictionary, tags, checksum, min_window=0):
    """Returns (header bytes after the magic, window size)."""
    single = rnd.random() < 0.4 and size >= min_window
    did = 0
    did_bytes = b""
    if dictionary is not None and dictionary.dict_id and rnd.random() < 0.7:
        did = dictionary.dict_id
    if did or (dictionary is not None and rnd.random() < 0.1):
        widths = [w for w, lim in ((1, 1), (2, 2), (3, 4)) if did < 1 << (8 * lim)]
        flag = rnd.choice(widths)
        did_bytes = did.to_bytes([0, 1, 2, 4][flag], "little")
        tags.add("dict-id-%d" % len(did_bytes))
    else:
        flag = 0
    fcs_forms = []
    if single and size <= 255:
        fcs_forms.append(0)
    if 256 <= size <= 65791:
        fcs_forms.append(1)
    if size < 2 ** 32:
        fcs_forms.append(2)
    fcs_forms.append(3)
    if not single:
        fcs_forms += [None, None]
    form = rnd.choice(fcs_forms)
    fhd = flag | (checksum << 2) | (single << 5)
    out = bytearray()
    if single:
        window = size
        tags.add("single-segment")
    else:
        need = max(1024, min(size, MAX_BLOCK))
        exp = rnd.randint(0, 10)
        mant = rnd.randint(0, 7)
        if rnd.random() < 0.5 or min_window:
            need = max(need, min_window)
            # a window large enough for any offset in the content
            while (1 << (10 + exp)) < need:
                exp += 1
        window = (1 << (10 + exp)) + ((1 << (10 + exp)) >> 3) * mant
        out.append(exp << 3 | mant)
        tags.add("windowed")
    out += did_bytes
    if form is None:
        tags.add("no-size")
    else:
        fhd |= form << 6
        if form == 0:
            out += bytes([size])
        elif form == 1:
            out += (size - 256).to_bytes(2, "little")
        else:
            out += size.to_bytes(4 if form == 2 else 8, "little")
        tags.add("size-%d" % [1, 2, 4, 8][form])
    if checksum:
        tags.add("checksum")
    return bytes([fhd]) + bytes(out), window


def encode_frame(rnd, content, dictionary, tags, max_match=None, block_size=None):
    checksum = rnd.random() < 0.5
    hdr, window = frame_header(rnd, len(content), dictionary, tags, checksum,
                               MAX_BLOCK if block_size else 0)
    block_max = min(window, MAX_BLOCK)
    enc = FrameEncoder(rnd, content, dictionary, window, tags, max_match)
    out = bytearray(D.FRAME_MAGIC.to_bytes(4, "little") + hdr)
    pos = 0
    n = len(content)
    while True:
        if block_size:
            size = min(block_size, block_max)
        else:
            size = rnd.choice([block_max, rnd.randint(0, block_max), rnd.randint(0, 300),
                               rnd.randint(1, max(1, block_max // 4))])
        size = min(size, n - pos)
        last = pos + size == n and (size > 0 or n == 0 or rnd.random() < 0.5)
        if size == 0 and not last and rnd.random() < 0.5:
            continue
        chunk = content[pos:pos + size]
        kind = rnd.random()
        body = None
        if size and chunk == bytes([chunk[0]]) * size and kind < 0.7:
            btype, body = 1, chunk[:1]
            tags.add("block-rle")
        elif kind < 0.85 and (size or block_max >= 2):
            sec, st, block_tags = enc.compressed_block(pos, pos + size)
            if len(sec) <= block_max:
                btype, body = 2, sec
                enc.state = st
                tags |= block_tags
                if size == 0:
                    tags.add("block-compressed-empty")
                tags.add("block-compressed")
        if body is None:
            btype, body = 0, chunk
            tags.add("block-raw")
        out += (int(last) | btype << 1 | size_field(btype, size, body) << 3).to_bytes(3, "little")
        out += body
        pos += size
        if last:
            break
    if checksum:
        out += (D.xxh64(content) & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(out)


def size_field(btype, size, body):
    return size if btype == 1 else len(body)


def skippable_frame(rnd):
    payload = bytes(rnd.getrandbits(8) for _ in range(rnd.choice([0, 1, 7, 40])))
    magic = 0x184D2A50 + rnd.randrange(16)
    return magic.to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload


def generate_one(rnd):
    tags = set()
    dictionary = None
    if rnd.random() < 0.35:
        dictionary = make_dictionary(rnd, tags)
    frames = bytearray()
    content = bytearray()
    nframes = rnd.choice([1, 1, 1, 2, 3])
    if nframes > 1:
        tags.add("multi-frame")
    for i in range(nframes):
        if rnd.random() < 0.15:
            frames += skippable_frame(rnd)
            tags.add("skippable")
        mode = rnd.random()
        max_match = None
        block_size = None
        if mode < 0.03:
            # many short sequences in full-size blocks: count forms of 2 and 3 bytes
            size = rnd.randint(100000, 140000)
            c = make_content(rnd, size, kinds=["small"])
            max_match = 3
            block_size = MAX_BLOCK
            tags.add("many-sequences")
        elif mode < 0.06:
            size = rnd.randint(131000, 300000)
            c = make_content(rnd, size, dictionary.content if dictionary else b"",
                             kinds=["text", "run", "random", "repeat", "long", "skewed"])
            tags.add("large")
        else:
            size = rnd.choice([0, rnd.randint(1, 40), rnd.randint(1, 600),
                               rnd.randint(1, 5000), rnd.randint(1, 30000)])
            c = make_content(rnd, size, dictionary.content if dictionary else b"")
        frames += encode_frame(rnd, c, dictionary, tags, max_match, block_size)
        content += c
    if rnd.random() < 0.1:
        frames += skippable_frame(rnd)
        tags.add("skippable")
    return {"name": ",".join(sorted(tags)), "frame": bytes(frames).hex(),
            "dict": dictionary.bytes.hex() if dictionary else None,
            "content": bytes(content).hex()}


def generate(seed, count):
    """Yields `count` records; each is checked against decode.py first."""
    rnd = random.Random(seed)
    for _ in range(count):
        rec = generate_one(rnd)
        frame = bytes.fromhex(rec["frame"])
        d = bytes.fromhex(rec["dict"]) if rec["dict"] else None
        got = D.decode_frames(frame, d)
        if got.hex() != rec["content"]:
            raise AssertionError("self-check failed for seed %d (%s)" % (seed, rec["name"]))
        yield rec


def main(argv):
    seed, count = 0, 1
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a == "--seed" and args:
            seed = int(args.pop(0))
        elif a == "--count" and args:
            count = int(args.pop(0))
        else:
            sys.stderr.write(__doc__)
            return 2
    for rec in generate(seed, count):
        sys.stdout.write(json.dumps(rec) + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
