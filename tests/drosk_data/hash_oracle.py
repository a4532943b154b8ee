"""Slow, plain reference versions of drosk's byte hashes and checksums.

Written straight from the algorithms' definitions with the standard library
only, so that the native code has something independent to be compared with:

- text_hash: the 64-bit hash of string keys in the Chunked tables;
- spooky128: SpookyHash V2, 128 bits, with two 64-bit seeds;
- crc32c, crc32: CRC-32C (Castagnoli) and CRC-32 (IEEE 802.3), bit by bit.

The CRC functions work on the raw register: no inversion on entry, no final
XOR. Start from 0xFFFFFFFF and complement the result for the usual checksum.
"""

MASK64 = (1 << 64) - 1


def _u64(data, off):
    return int.from_bytes(data[off:off + 8], "little")


def _u32(data, off):
    return int.from_bytes(data[off:off + 4], "little")


def _sbyte(value):
    """A byte taken as signed and widened to 64 bits."""
    return value | (MASK64 ^ 0xFF) if value & 0x80 else value


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK64


# --- text hash -------------------------------------------------------------

TEXT_SEED = 0x422765567D8FBFD6
TEXT_K0 = 0x2D358DCCAA6C78A5
TEXT_K1 = 0x8BB84B93962EACC9
TEXT_K2 = 0x4B33A62ED433D4A3
TEXT_FINAL = 0xAAAAAAAAAAAAAAAA


def _fold(x, y):
    """Low half XOR high half of the full 128-bit product."""
    p = x * y
    return (p & MASK64) ^ (p >> 64)


def text_hash(data: bytes) -> int:
    data = bytes(data)
    n = len(data)
    h = TEXT_SEED
    p = 0
    if n <= 16:
        if n >= 8:
            h ^= n
            a, b = _u64(data, 0), _u64(data, n - 8)
        elif n >= 4:
            h ^= n
            a, b = _u32(data, 0), _u32(data, n - 4)
        elif n >= 1:
            a = ((_sbyte(data[0]) << 45) & MASK64) | _sbyte(data[n - 1])
            b = _sbyte(data[n // 2])
        else:
            a = b = 0
    else:
        if n > 48:
            h1 = h2 = h
            while n > 48:
                h = _fold(_u64(data, p) ^ TEXT_K0, _u64(data, p + 8) ^ h)
                h1 = _fold(_u64(data, p + 16) ^ TEXT_K1, _u64(data, p + 24) ^ h1)
                h2 = _fold(_u64(data, p + 32) ^ TEXT_K2, _u64(data, p + 40) ^ h2)
                p += 48
                n -= 48
            h ^= h1 ^ h2
        if n > 16:
            h = _fold(_u64(data, p) ^ TEXT_K2, _u64(data, p + 8) ^ h)
            if n > 32:
                h = _fold(_u64(data, p + 16) ^ TEXT_K2, _u64(data, p + 24) ^ h)
        # The last 16 bytes of the whole input; after the loop they may start
        # before p, inside the block already consumed.
        a = _u64(data, p + n - 16) ^ n
        b = _u64(data, p + n - 8)
    prod = (a ^ TEXT_K1) * (b ^ h)
    lo, hi = prod & MASK64, prod >> 64
    return _fold(lo ^ TEXT_FINAL, hi ^ TEXT_K1 ^ n)


# --- SpookyHash V2 ---------------------------------------------------------

SPOOKY_CONST = 0xDEADBEEFDEADBEEF
_BLOCK = 96            # 12 words
_SHORT_LIMIT = 192     # below this the short form is used

_MIX_ROT = (11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46)
_END_ROT = (44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54)
_SHORT_MIX_ROT = (50, 52, 30, 41, 54, 48, 38, 37, 62, 34, 5, 36)
_SHORT_END_ROT = (15, 52, 26, 51, 28, 9, 47, 54, 32, 25, 63)


def _mix(words, s):
    for i in range(12):
        s[i] = (s[i] + words[i]) & MASK64
        s[(i + 2) % 12] ^= s[(i + 10) % 12]
        s[(i + 11) % 12] ^= s[i]
        s[i] = _rotl(s[i], _MIX_ROT[i])
        s[(i + 11) % 12] = (s[(i + 11) % 12] + s[(i + 1) % 12]) & MASK64


def _end_partial(h):
    for i in range(12):
        j, k, m = (i + 11) % 12, (i + 1) % 12, (i + 2) % 12
        h[j] = (h[j] + h[k]) & MASK64
        h[m] ^= h[j]
        h[k] = _rotl(h[k], _END_ROT[i])


def _short_mix(h):
    for step, r in enumerate(_SHORT_MIX_ROT):
        i = (step + 2) % 4
        h[i] = (_rotl(h[i], r) + h[(i + 1) % 4]) & MASK64
        h[(i + 2) % 4] ^= h[i]


def _short_end(h):
    for step, r in enumerate(_SHORT_END_ROT):
        i = (step + 3) % 4
        src = (i + 3) % 4
        h[i] ^= h[src]
        h[src] = _rotl(h[src], r)
        h[i] = (h[i] + h[src]) & MASK64


def _spooky_short(data, s1, s2):
    n = len(data)
    h = [s1, s2, SPOOKY_CONST, SPOOKY_CONST]
    p = 0
    rest = n % 32
    if n > 15:
        for _ in range(n // 32):
            h[2] = (h[2] + _u64(data, p)) & MASK64
            h[3] = (h[3] + _u64(data, p + 8)) & MASK64
            _short_mix(h)
            h[0] = (h[0] + _u64(data, p + 16)) & MASK64
            h[1] = (h[1] + _u64(data, p + 24)) & MASK64
            p += 32
        if rest >= 16:
            h[2] = (h[2] + _u64(data, p)) & MASK64
            h[3] = (h[3] + _u64(data, p + 8)) & MASK64
            _short_mix(h)
            p += 16
            rest -= 16
    h[3] = (h[3] + (n << 56)) & MASK64
    if rest == 0:
        h[2] = (h[2] + SPOOKY_CONST) & MASK64
        h[3] = (h[3] + SPOOKY_CONST) & MASK64
    else:
        # Bytes 0..7 of the tail go to the third word, bytes 8..14 to the
        # fourth, each little-endian.
        tail = data[p:p + rest]
        h[2] = (h[2] + int.from_bytes(tail[:8], "little")) & MASK64
        h[3] = (h[3] + int.from_bytes(tail[8:], "little")) & MASK64
    _short_end(h)
    return h[0], h[1]


def spooky128(data: bytes, s1: int, s2: int):
    data = bytes(data)
    s1 &= MASK64
    s2 &= MASK64
    n = len(data)
    if n < _SHORT_LIMIT:
        return _spooky_short(data, s1, s2)
    h = [s1, s2, SPOOKY_CONST] * 4
    whole = n - n % _BLOCK
    for p in range(0, whole, _BLOCK):
        _mix([_u64(data, p + 8 * i) for i in range(12)], h)
    rest = n - whole
    last = bytearray(data[whole:]) + bytearray(_BLOCK - rest)
    last[_BLOCK - 1] = rest
    for i in range(12):
        h[i] = (h[i] + _u64(last, 8 * i)) & MASK64
    for _ in range(3):
        _end_partial(h)
    return h[0], h[1]


# --- CRCs ------------------------------------------------------------------

CRC32C_POLY = 0x82F63B78   # 0x1EDC6F41 bit-reflected
CRC32_POLY = 0xEDB88320    # 0x04C11DB7 bit-reflected


def _crc_reflected(data, reg, poly):
    reg &= 0xFFFFFFFF
    for byte in bytes(data):
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ (poly if reg & 1 else 0)
    return reg


def crc32c(data: bytes, reg: int) -> int:
    return _crc_reflected(data, reg, CRC32C_POLY)


def crc32(data: bytes, reg: int) -> int:
    return _crc_reflected(data, reg, CRC32_POLY)
