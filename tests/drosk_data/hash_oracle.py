"""Independent reference values for drosk's byte hashes and checksums.

Standard library only. Each function follows the published definition of
its algorithm, written bit by bit for clarity rather than speed:
  - the text-key hash of the hash tables (three-lane multiply-fold hash),
  - the 128-bit SpookyHash V2 (short form below 192 bytes, long form above),
  - CRC-32C bitwise over the reflected Castagnoli polynomial,
  - CRC-32 through zlib.
Registers are raw: no inversion on entry, no final XOR.
"""
import zlib

M64 = (1 << 64) - 1


def _u64(b, i):
    return int.from_bytes(b[i:i + 8], "little")


def _u32(b, i):
    return int.from_bytes(b[i:i + 4], "little")


def _sbyte(v):
    return (v - 256 if v >= 128 else v) & M64


def _fold(x, y):
    m = x * y
    return (m & M64) ^ (m >> 64)


def text_hash(data: bytes) -> int:
    init = 0x422765567d8fbfd6
    c0, c1, c2 = 0x2d358dccaa6c78a5, 0x8bb84b93962eacc9, 0x4b33a62ed433d4a3
    h = init
    n = len(data)
    p = 0
    if n <= 16:
        if n >= 4:
            h ^= n
            if n >= 8:
                a, b = _u64(data, 0), _u64(data, n - 8)
            else:
                a, b = _u32(data, 0), _u32(data, n - 4)
        elif n >= 1:
            a = ((_sbyte(data[0]) << 45) & M64) | _sbyte(data[n - 1])
            b = _sbyte(data[n // 2])
        else:
            a = b = 0
    else:
        if n > 48:
            h1 = h2 = h
            while n > 48:
                h = _fold(_u64(data, p) ^ c0, _u64(data, p + 8) ^ h)
                h1 = _fold(_u64(data, p + 16) ^ c1, _u64(data, p + 24) ^ h1)
                h2 = _fold(_u64(data, p + 32) ^ c2, _u64(data, p + 40) ^ h2)
                p += 48
                n -= 48
            h ^= h1 ^ h2
        if n > 16:
            h = _fold(_u64(data, p) ^ c2, _u64(data, p + 8) ^ h)
            if n > 32:
                h = _fold(_u64(data, p + 16) ^ c2, _u64(data, p + 24) ^ h)
        a = _u64(data, p + n - 16) ^ n
        b = _u64(data, p + n - 8)
    m = (a ^ c1) * (b ^ h)
    lo, hi = m & M64, m >> 64
    return _fold(lo ^ 0xaaaaaaaaaaaaaaaa, hi ^ c1 ^ n)


SC = 0xdeadbeefdeadbeef


def _rot(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def _short_mix(h):
    for a, b, c, r in ((2, 3, 0, 50), (3, 0, 1, 52), (0, 1, 2, 30), (1, 2, 3, 41),
                       (2, 3, 0, 54), (3, 0, 1, 48), (0, 1, 2, 38), (1, 2, 3, 37),
                       (2, 3, 0, 62), (3, 0, 1, 34), (0, 1, 2, 5), (1, 2, 3, 36)):
        h[a] = _rot(h[a], r)
        h[a] = (h[a] + h[b]) & M64
        h[c] ^= h[a]


def _short_end(h):
    for a, b, r in ((3, 2, 15), (0, 3, 52), (1, 0, 26), (2, 1, 51), (3, 2, 28), (0, 3, 9),
                    (1, 0, 47), (2, 1, 54), (3, 2, 32), (0, 3, 25), (1, 0, 63)):
        h[a] ^= h[b]
        h[b] = _rot(h[b], r)
        h[a] = (h[a] + h[b]) & M64


def spooky_short(data: bytes, s1: int, s2: int):
    n = len(data)
    h = [s1, s2, SC, SC]
    p = 0
    rem = n % 32
    if n > 15:
        for _ in range(n // 32):
            h[2] = (h[2] + _u64(data, p)) & M64
            h[3] = (h[3] + _u64(data, p + 8)) & M64
            _short_mix(h)
            h[0] = (h[0] + _u64(data, p + 16)) & M64
            h[1] = (h[1] + _u64(data, p + 24)) & M64
            p += 32
        if rem >= 16:
            h[2] = (h[2] + _u64(data, p)) & M64
            h[3] = (h[3] + _u64(data, p + 8)) & M64
            _short_mix(h)
            p += 16
            rem -= 16
    h[3] = (h[3] + (n << 56)) & M64
    tail = data[p:p + rem]
    if rem == 0:
        h[2] = (h[2] + SC) & M64
        h[3] = (h[3] + SC) & M64
    else:
        # Bytes 0..7 of the tail go to c, bytes 8..15 to d, little-endian.
        c = int.from_bytes(tail[:8], "little")
        d = int.from_bytes(tail[8:16], "little")
        h[2] = (h[2] + c) & M64
        h[3] = (h[3] + d) & M64
    _short_end(h)
    return h[0], h[1]


_MIX_ROT = (11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46)
_END_ROT = (44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54)


def _mix(block, s):
    for i in range(12):
        s[i] = (s[i] + _u64(block, 8 * i)) & M64
        s[(i + 2) % 12] ^= s[(i + 10) % 12]
        s[(i + 11) % 12] ^= s[i]
        s[i] = _rot(s[i], _MIX_ROT[i])
        s[(i + 11) % 12] = (s[(i + 11) % 12] + s[(i + 1) % 12]) & M64


def _end_partial(h):
    for i in range(12):
        h[(i + 11) % 12] = (h[(i + 11) % 12] + h[(i + 1) % 12]) & M64
        h[(i + 2) % 12] ^= h[(i + 11) % 12]
        h[(i + 1) % 12] = _rot(h[(i + 1) % 12], _END_ROT[i])


def spooky128(data: bytes, s1: int, s2: int):
    if len(data) < 192:
        return spooky_short(data, s1, s2)
    h = [s1, s2, SC] * 4
    whole = len(data) // 96 * 96
    for p in range(0, whole, 96):
        _mix(data[p:p + 96], h)
    tail = data[whole:]
    block = bytearray(96)
    block[:len(tail)] = tail
    block[95] = len(tail)
    for i in range(12):
        h[i] = (h[i] + _u64(block, 8 * i)) & M64
    for _ in range(3):
        _end_partial(h)
    return h[0], h[1]


def crc32c(data: bytes, reg: int) -> int:
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ (0x82F63B78 if reg & 1 else 0)
    return reg


def crc32(data: bytes, reg: int) -> int:
    # zlib inverts on entry and exit; undo both to get the raw register.
    return zlib.crc32(data, reg ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
