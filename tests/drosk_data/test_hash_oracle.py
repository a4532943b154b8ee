"""Known answers for the reference hashes and checksums in hash_oracle."""
import unittest

import hash_oracle as oracle

M64 = (1 << 64) - 1
S0, S1, S2 = 0x2D358DCCAA6C78A5, 0x8BB84B93962EACC9, 0x4B33A62ED433D4A3
SEED = 0x422765567D8FBFD6


def le(data, off, width=8):
    return int.from_bytes(data[off:off + width], "little")


def mix(x, y):
    p = x * y
    return (p & M64) ^ (p >> 64)


def finish(a, b, seed, n):
    """The last step of the text hash, worked from the inputs of the final
    multiplication; the cases below derive those inputs by hand."""
    p = (a ^ S1) * (b ^ seed)
    return mix(n ^ S1 ^ (p >> 64), 0xAAAAAAAAAAAAAAAA ^ (p & M64))


def x_pow(crc, e):
    """x^e mod P in the reflected register form, by feeding zero bytes to the
    register x^(e mod 8): every zero byte multiplies by x^8."""
    return crc(bytes(e // 8), 0x80000000 >> (e % 8))


BYTES = bytes(range(1, 200))


class TextHashTest(unittest.TestCase):
    def test_empty_string(self):
        p = S1 * SEED
        want = mix((p & M64) ^ 0xAAAAAAAAAAAAAAAA, (p >> 64) ^ S1)
        self.assertEqual(oracle.text_hash(b""), want)

    def test_each_branch_from_its_multiplication_inputs(self):
        ff = M64 ^ 0xFF   # the sign-extension bits of a byte of 0x80 or more
        l3 = BYTES[:49]
        lanes = (mix(le(l3, 0) ^ S0, le(l3, 8) ^ SEED)
                 ^ mix(le(l3, 16) ^ S1, le(l3, 24) ^ SEED)
                 ^ mix(le(l3, 32) ^ S2, le(l3, 40) ^ SEED))
        l4 = BYTES[:97]
        lane0 = mix(le(l4, 48) ^ S0, le(l4, 56) ^ mix(le(l4, 0) ^ S0, le(l4, 8) ^ SEED))
        lane1 = mix(le(l4, 64) ^ S1, le(l4, 72) ^ mix(le(l4, 16) ^ S1, le(l4, 24) ^ SEED))
        lane2 = mix(le(l4, 80) ^ S2, le(l4, 88) ^ mix(le(l4, 32) ^ S2, le(l4, 40) ^ SEED))
        l5 = BYTES[:90]   # 42 bytes left after one step: two more mixes
        s5 = mix(le(l5, 48) ^ S2, le(l5, 56) ^ (
            mix(le(l5, 0) ^ S0, le(l5, 8) ^ SEED)
            ^ mix(le(l5, 16) ^ S1, le(l5, 24) ^ SEED)
            ^ mix(le(l5, 32) ^ S2, le(l5, 40) ^ SEED)))
        s5 = mix(le(l5, 64) ^ S2, le(l5, 72) ^ s5)
        cases = [
            # data, a, b, seed, remaining length
            (b"\x41", (0x41 << 45) | 0x41, 0x41, SEED, 1),
            (b"\x80", ((0x80 | ff) << 45 & M64) | 0x80 | ff, 0x80 | ff, SEED, 1),
            (b"\x01\x7f", (1 << 45) | 0x7F, 0x7F, SEED, 2),
            (b"\x7f\x90\x01", (0x7F << 45) | 0x01, 0x90 | ff, SEED, 3),
            # a last byte of 0x80 or more, widened, covers the first byte
            (b"\x01\x02\xff", M64, 0x02, SEED, 3),
            (b"abcd", 0x64636261, 0x64636261, SEED ^ 4, 4),
            (b"abcdefg", 0x64636261, 0x67666564, SEED ^ 7, 7),
            (BYTES[:8], le(BYTES, 0), le(BYTES, 0), SEED ^ 8, 8),
            (BYTES[:16], le(BYTES, 0), le(BYTES, 8), SEED ^ 16, 16),
            (BYTES[:17], le(BYTES, 1) ^ 17, le(BYTES, 9),
             mix(le(BYTES, 0) ^ S2, le(BYTES, 8) ^ SEED), 17),
            (BYTES[:32], le(BYTES, 16) ^ 32, le(BYTES, 24),
             mix(le(BYTES, 0) ^ S2, le(BYTES, 8) ^ SEED), 32),
            (BYTES[:33], le(BYTES, 17) ^ 33, le(BYTES, 25),
             mix(le(BYTES, 16) ^ S2, le(BYTES, 24) ^ mix(le(BYTES, 0) ^ S2, le(BYTES, 8) ^ SEED)),
             33),
            (BYTES[:48], le(BYTES, 32) ^ 48, le(BYTES, 40),
             mix(le(BYTES, 16) ^ S2, le(BYTES, 24) ^ mix(le(BYTES, 0) ^ S2, le(BYTES, 8) ^ SEED)),
             48),
            # one three-lane step leaves 1 byte: the last 16 bytes start
            # inside the consumed block
            (l3, le(l3, 33) ^ 1, le(l3, 41), lanes, 1),
            (l4, le(l4, 81) ^ 1, le(l4, 89), lane0 ^ lane1 ^ lane2, 1),
            (l5, le(l5, 74) ^ 42, le(l5, 82), s5, 42),
        ]
        for data, a, b, seed, n in cases:
            with self.subTest(length=len(data), head=data[:3].hex()):
                self.assertEqual(oracle.text_hash(data), finish(a, b, seed, n))

    def test_every_byte_counts(self):
        # A byte read by no branch would leave the hash unchanged.
        for n in (1, 2, 3, 5, 12, 16, 17, 31, 40, 48, 49, 95, 96, 97, 150):
            base = oracle.text_hash(BYTES[:n])
            for i in range(n):
                changed = bytearray(BYTES[:n])
                changed[i] ^= 0x04
                with self.subTest(length=n, byte=i):
                    self.assertNotEqual(oracle.text_hash(bytes(changed)), base)


class SpookyTest(unittest.TestCase):
    # The algorithm's published check: message bytes i + 128, both seeds 0,
    # low 32 bits of the first half, for message lengths 0 to 15.
    PUBLISHED = [
        0x6BF50919, 0x70DE1D26, 0xA2B37298, 0x35BC5FBF, 0x8223B279, 0x5BCB315E,
        0x53FE88A1, 0xF9F1A233, 0xEE193982, 0x54F86F29, 0xC8772D36, 0x9ED60886,
        0x5F23D1DA, 0x1ED9F474, 0xF2EF0C89, 0x83EC01F9,
    ]

    def test_published_values(self):
        message = bytes((i + 128) & 0xFF for i in range(16))
        for n, want in enumerate(self.PUBLISHED):
            with self.subTest(length=n):
                self.assertEqual(oracle.spooky128(message[:n], 0, 0)[0] & 0xFFFFFFFF, want)

    def test_seeds_and_every_byte_count(self):
        for n in (0, 15, 16, 31, 32, 191, 192, 287, 288, 300):
            data = bytes((7 * i + 3) & 0xFF for i in range(n))
            base = oracle.spooky128(data, 1, 2)
            with self.subTest(length=n):
                self.assertNotEqual(oracle.spooky128(data, 2, 1), base)
                self.assertNotEqual(oracle.spooky128(data, 1, 3), base)
                for i in range(n):
                    changed = bytearray(data)
                    changed[i] ^= 0x80
                    self.assertNotEqual(oracle.spooky128(bytes(changed), 1, 2), base, i)

    def test_long_form_tail_length_is_mixed(self):
        # 192 bytes of zeros end in an all-zero last block; 193 zeros differ
        # only by the tail count in that block's last byte.
        self.assertNotEqual(oracle.spooky128(bytes(192), 0, 0), oracle.spooky128(bytes(193), 0, 0))


class CrcTest(unittest.TestCase):
    def test_check_values(self):
        rfc_ascending = bytes(range(32))
        cases = [
            # function, data, raw register after 0xFFFFFFFF, or None; the
            # published checksum (the complement)
            (oracle.crc32c, b"123456789", 0x1CF96D7C, 0xE3069283),
            (oracle.crc32, b"123456789", 0x340BC6D9, 0xCBF43926),
            (oracle.crc32c, bytes(32), None, 0x8A9136AA),
            (oracle.crc32c, b"\xff" * 32, None, 0x62A8AB43),
            (oracle.crc32c, rfc_ascending, None, 0x46DD794E),
            (oracle.crc32c, rfc_ascending[::-1], None, 0x113FDB5C),
            (oracle.crc32, b"The quick brown fox jumps over the lazy dog", None, 0x414FA339),
        ]
        for crc, data, raw, published in cases:
            with self.subTest(crc=crc.__name__, data=data[:12]):
                reg = crc(data, 0xFFFFFFFF)
                if raw is not None:
                    self.assertEqual(reg, raw)
                self.assertEqual(reg ^ 0xFFFFFFFF, published)

    def test_register_is_raw(self):
        # No inversion on the way in or out: no data leaves any register as
        # it was, and zero bytes keep a zero register at zero.
        for crc in (oracle.crc32c, oracle.crc32):
            for reg in (0, 1, 0x12345678, 0xFFFFFFFF):
                self.assertEqual(crc(b"", reg), reg)
            self.assertEqual(crc(bytes(40), 0), 0)

    def test_register_arithmetic_constants(self):
        # Reflected x^e mod P for the constants the fast methods are built
        # from; any slip in polynomial, bit order or shift direction shows.
        cases = [
            (oracle.crc32c, 32, 0x82F63B78),
            (oracle.crc32, 32, 0xEDB88320),
            (oracle.crc32, 63, 0xB8BC6765),
            (oracle.crc32c, 96, 0x14CD00BD6 >> 1),
            (oracle.crc32c, 128 * 128 - 32, 0x1A0F717C4 >> 1),
            (oracle.crc32c, 64 * 128 - 32, 0x170076FA >> 1),
        ]
        folds = {
            # bits: (CRC-32C low, high), (CRC-32 low, high)
            1024: ((0x6992CEA2, 0x0D3B6092), (0x33FFF533, 0x910EEEC1)),
            512: ((0x740EEF02, 0x9E4ADDF8), (0x8F352D95, 0x1D9513D7)),
            256: ((0x3DA6D0CB, 0xBA4FC28E), (0xF1DA05AA, 0x81256527)),
            128: ((0xF20C0DFE, 0x493C7D27), (0xAE689191, 0xCCAA009E)),
        }
        for d, ((c_lo, c_hi), (i_lo, i_hi)) in folds.items():
            cases += [(oracle.crc32c, d + 31, c_lo), (oracle.crc32c, d - 33, c_hi),
                      (oracle.crc32, d + 31, i_lo), (oracle.crc32, d - 33, i_hi)]
        for crc, e, want in cases:
            with self.subTest(crc=crc.__name__, exponent=e):
                self.assertEqual(x_pow(crc, e), want)


if __name__ == "__main__":
    unittest.main()
