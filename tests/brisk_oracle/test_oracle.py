"""Tests of the slow oracle decoder and the frame generator.

Every vector below is built byte by byte from the frame rules; the comment
beside it shows how each byte was obtained.  Notation used in comments:
  M    = the frame magic 28 B5 2F FD
  FHD  = frame header descriptor (bits 7-6 content-size flag, 5 single
         segment, 3 reserved, 2 checksum, 1-0 dictionary-id size)
  BH   = block header, 24-bit little endian: last | type << 1 | size << 3
"""

import json
import os
import subprocess
import sys
import unittest

import decode
import generate
from decode import FormatError, decode_frames

HERE = os.path.dirname(os.path.abspath(__file__))
M = "28b52ffd"
ERR = None  # expected outcome: the input is refused


def h(*parts):
    return bytes.fromhex("".join(parts).replace(" ", ""))


def bh(last, btype, size):
    """Block header bytes (used only where a comment gives the same value)."""
    return (last | btype << 1 | size << 3).to_bytes(3, "little").hex()


def skippable(variant, payload):
    return ((0x184D2A50 + variant).to_bytes(4, "little") + len(payload).to_bytes(4, "little")
            + payload).hex()


HELLO = M + "20 05 290000 68656c6c6f"  # FHD 0x20 single segment, FCS 5; BH 1|0|5<<3 = 0x29
EMPTY = M + "20 00 010000"             # FHD 0x20, FCS 0, BH 1 = last empty raw block

# Huffman example tree: raw weights 4,3,2,0,1 in nibbles -> header 0x80+4 = 0x84,
# bytes 43 20 10.  Sum of 2^(w-1) = 8+4+2+1 = 15, so M = 4, the gap 1 gives
# symbol 5 weight 1.  Codes: 0 -> 1, 1 -> 01, 2 -> 001, 4 -> 0000, 5 -> 0001.
TREE = "84 43 20 10"
# Literals 0,0,1,5,2,4 written last-first from bit 0: 0000 (4), 001 (2) -> bit 4,
# 0001 (5) -> bit 7, 01 (1) -> bit 11, 1 (0) -> bit 13, 1 (0) -> bit 14,
# end mark bit 15: 0xE890 -> bytes 90 E8.
STREAM6 = "90 e8"
LITS6 = bytes([0, 0, 1, 5, 2, 4])

# Full dictionary used by the dictionary vectors:
#   magic 37 A4 30 EC, id 0x01020304 -> 04 03 02 01,
#   Huffman tree TREE,
#   offset / match-length / literal-length tables all "10 3F": accuracy log 5
#   (nibble 0), symbol 0 count 16 (P=32: n=6, S=30, v=17 < 30 -> 5 bits 10001),
#   symbol 1 count 16 (P=16: n=5, S=14, v=17 >= 16 -> 5 bits v+S = 31);
#   bits 0000 10001 11111 = 0x3F10 -> 10 3F,
#   repeat offsets 2, 3, 10, content "ABCDEFGHIJ" (10 bytes, rep 10 = size is allowed).
DICT_HEAD = "37a430ec 04030201" + TREE + "103f 103f 103f"
FULL_DICT = DICT_HEAD + "02000000 03000000 0a000000" + b"ABCDEFGHIJ".hex()
BAD_REP_DICT = DICT_HEAD + "02000000 03000000 0b000000" + b"ABCDEFGHIJ".hex()


def rle_seq_block(n):
    """A frame with n sequences, all in RLE mode: literal length 1 (code 1),
    offset value 1 (code 0: Rep1 = 1), match length 3 (code 0).  No state or
    extra bits, so the bit stream is just the end mark 01.  Literals are an
    RLE section of n bytes 'a'.  Content: n * 'aaaa'."""
    if n < 4096:   # size format 1: 2-byte header, (b0 >> 4) + (b1 << 4)
        lit = bytes([0x01 | 1 << 2 | (n & 15) << 4, n >> 4])
    else:          # size format 3: 3-byte header, + (b2 << 12)
        lit = bytes([0x01 | 3 << 2 | (n & 15) << 4, (n >> 4) & 0xFF, n >> 12])
    lit += b"a"
    if n < 128:
        cnt = bytes([n])
    elif n < 0x7F00:
        cnt = bytes([128 + (n >> 8), n & 0xFF])
    else:
        cnt = bytes([255]) + (n - 0x7F00).to_bytes(2, "little")
    # modes: LL RLE (1<<6) | OF RLE (1<<4) | ML RLE (1<<2) = 0x54; codes 01 00 00
    body = lit + cnt + bytes([0x54, 1, 0, 0, 0x01])
    # FHD 00 (windowed, no size), window descriptor 0x38: 2^(10+7) = 131072
    return M + "00 38" + bh(1, 2, len(body)) + body.hex()


VECTORS = [
    # --- frames and headers -------------------------------------------------
    ("empty frame", EMPTY, None, None, b""),
    # FHD 0x24 = single segment + checksum; XXH64("") = EF46DB3751D8E999 -> 99 E9 D8 51
    ("empty frame with checksum", M + "24 00 010000 99e9d851", None, None, b""),
    ("checksum wrong", M + "24 00 010000 99e9d850", None, None, ERR),
    ("checksum missing", M + "24 00 010000 99e9d8", None, None, ERR),
    # XXH64("hello") = 26C7827D889F6DA3 -> low 32 bits 889F6DA3 -> A3 6D 9F 88
    ("hello with checksum", M + "24 05 290000 68656c6c6f a36d9f88", None, None, b"hello"),
    ("hello raw block", HELLO, None, None, b"hello"),
    ("no input at all", "", None, None, b""),
    ("only a magic", M, None, None, ERR),
    ("truncated header", M + "a0 0000", None, None, ERR),
    ("truncated raw block", M + "20 05 290000 68656c6c", None, None, ERR),
    ("missing last block", M + "20 05 280000 68656c6c6f", None, None, ERR),
    # FHD bit 3 is reserved: 0x28 refused; bit 4 is unused and ignored: 0x30
    ("reserved header bit", M + "28 05 290000 68656c6c6f", None, None, ERR),
    ("unused header bit ignored", M + "30 05 290000 68656c6c6f", None, None, b"hello"),
    # 1000 x 'x' as one RLE block: FHD 0x60 (2-byte size, single): 1000-256 = 744
    # = E8 02; BH 1|1<<1|1000<<3 = 0x1F43 -> 43 1F 00
    ("rle block 1000", M + "60 e802 431f00 78", None, None, b"x" * 1000),
    # 1-byte size 255: BH 1|2|255<<3 = 0x7FB
    ("size 255 in one byte", M + "20 ff fb0700 61", None, None, b"a" * 255),
    # 2-byte size form stores s+256: 00 00 -> 256; BH 3|256<<3 = 0x803
    ("size 256 in two bytes", M + "60 0000 030800 61", None, None, b"a" * 256),
    # FF FF -> 65791; BH 3|65791<<3 = 0x807FB
    ("size 65791 in two bytes", M + "60 ffff fb0708 61", None, None, b"a" * 65791),
    # 4-byte form 65792 = 00 01 01 00; BH 3|65792<<3 = 0x80803
    ("size 65792 in four bytes", M + "a0 00010100 030808 61", None, None, b"a" * 65792),
    ("size 5 in eight bytes", M + "e0 0500000000000000 290000 68656c6c6f", None, None,
     b"hello"),
    # windowed (FHD 0x40: 2-byte size, window descriptor 00 = 1 KiB), 300-256 = 44 = 2C
    # BH 3|300<<3 = 0x963
    ("windowed size 300", M + "40 00 2c00 630900 7a", None, None, b"z" * 300),
    ("windowed without size", M + "00 00 290000 68656c6c6f", None, None, b"hello"),
    ("declared size larger", M + "20 06 290000 68656c6c6f", None, None, ERR),
    # windowed, 4-byte size 100 (FHD 0x80, 64 00 00 00), RLE block of 99: BH 3|99<<3 = 0x31B
    ("declared size smaller", M + "80 00 64000000 1b0300 71", None, None, ERR),
    # 2^32-1 declared, 5 delivered
    ("declared 2^32-1", M + "80 00 ffffffff 290000 68656c6c6f", None, None, ERR),
    # --- window descriptor --------------------------------------------------
    # 0xAF: exponent 21 -> log 31, mantissa 7: still accepted
    ("window descriptor 175", M + "00 af 290000 68656c6c6f", None, None, b"hello"),
    # 0xB0: exponent 22 -> log 32: refused
    ("window descriptor 176", M + "00 b0 290000 68656c6c6f", None, None, ERR),
    ("window 1 KiB under limit 10", M + "00 00 290000 68656c6c6f", None, 10, b"hello"),
    # 0x08: exponent 1 -> 2 KiB > 2^10
    ("window 2 KiB over limit 10", M + "00 08 290000 68656c6c6f", None, 10, ERR),
    # 0x79: exponent 15, mantissa 1 -> 2^25 + 2^22 = 37748736: above 2^25, within 2^26
    ("window 0x79 over limit 25", M + "00 79 290000 68656c6c6f", None, 25, ERR),
    ("window 0x79 under limit 26", M + "00 79 290000 68656c6c6f", None, 26, b"hello"),
    # 0x58: exponent 11 -> exactly 2^21: at the limit 21
    ("window 0x58 at limit 21", M + "00 58 290000 68656c6c6f", None, 21, b"hello"),
    # single segment: window = content size 5, counted as at least 1 KiB
    ("single segment under limit 10", HELLO, None, 10, b"hello"),
    # --- blocks -------------------------------------------------------------
    # BH 1|3<<1 = 07: reserved block type
    ("block type 3", M + "00 00 070000", None, None, ERR),
    # window 1 KiB -> block maximum 1024: BH 3|1024<<3 = 0x2003, 3|1025<<3 = 0x200B
    ("rle block at the 1 KiB limit", M + "00 00 032000 62", None, None, b"b" * 1024),
    ("rle block above the 1 KiB limit", M + "00 00 0b2000 62", None, None, ERR),
    # BH 1|1025<<3 = 0x2009, raw content never read because of the size check
    ("raw block above the 1 KiB limit", M + "00 00 092000" + "00" * 1025, None, None, ERR),
    # window 2^17 (0x38): block maximum 131072: BH 3|131072<<3 = 0x100003
    ("rle block of 128 KiB", M + "00 38 030010 63", None, None, b"c" * 131072),
    # 131073: BH 0x10000B; a bigger window (0x40 = 2^18) does not lift the 128 KiB cap
    ("rle block above 128 KiB", M + "00 40 0b0010 63", None, None, ERR),
    # single segment, size 5: block maximum 5; compressed block of 7 bytes
    # (raw literals header 0x28 = 5<<3, "hello", sequence count 00): BH 1|4|7<<3 = 0x3D
    ("compressed block above a tiny window", M + "20 05 3d0000 28 68656c6c6f 00", None, None,
     ERR),
    # same block in a 1 KiB window: 0 sequences, output = the literals
    ("compressed block, raw literals, 0 sequences", M + "00 00 3d0000 28 68656c6c6f 00",
     None, None, b"hello"),
    # 100 raw literals, 2-byte header 44 06 ((0x44 >> 4) + (0x06 << 4) = 100, size
    # format 1), 0 sequences: block 103 bytes -> BH 1|4|103<<3 = 0x33D
    ("raw literals, 2-byte header", M + "00 00 3d0300 4406" + "6c" * 100 + "00", None, None,
     b"l" * 100),
    # RLE literals of 5000: header 8D 38 01 (8 + (0x38 << 4) + (1 << 12)), byte 71,
    # count 00: 5 bytes -> BH 0x2D; window 0x18 = 8 KiB holds the 5000-byte block
    ("RLE literals, 3-byte header", M + "00 18 2d0000 8d3801 71 00", None, None, b"q" * 5000),
    ("RLE literals above a 4 KiB block", M + "00 10 2d0000 8d3801 71 00", None, None, ERR),
    # 3-byte header with only 2 bytes in the block before its end
    ("raw literals header cut", M + "00 00 120000 8d38", None, None, ERR),
    # not-last empty raw block (BH 00 00 00) before the hello block
    ("empty block in the middle", M + "00 00 000000 290000 68656c6c6f", None, None, b"hello"),
    # --- concatenation, skippable frames, trailing bytes ---------------------
    ("two frames", HELLO + EMPTY + HELLO, None, None, b"hellohello"),
    ("skippable frame before", skippable(0, b"abc") + HELLO, None, None, b"hello"),
    ("skippable frame variant 15 after", HELLO + skippable(15, b""), None, None, b"hello"),
    ("skippable frame truncated", skippable(3, b"abcd")[:-2], None, None, ERR),
    ("skippable header truncated", "502a4d18 0300", None, None, ERR),
    ("magic off by one", "4f2a4d18 00000000", None, None, ERR),
    ("one trailing byte", HELLO + "00", None, None, ERR),
    ("four trailing bytes", HELLO + "28b52f00", None, None, ERR),
    ("five trailing bytes", HELLO + "0000000000", None, None, ERR),
    ("partial second magic", HELLO + "28b52f", None, None, ERR),
    # --- sequence counts (see rle_seq_block) -------------------------------
    ("127 sequences", rle_seq_block(127), None, None, b"a" * 508),
    ("128 sequences (80 80)", rle_seq_block(128), None, None, b"a" * 512),
    ("32511 sequences (FE FF)", rle_seq_block(32511), None, None, b"a" * 130044),
    ("32512 sequences (FF 00 00)", rle_seq_block(32512), None, None, b"a" * 130048),
    # literals 0x38 = raw 7 "abcdefg"; count 255 needs 3 bytes, only 2 left
    ("sequence count cut short", M + "00 00 550000 38 61626364656667 ff00", None, None, ERR),
    # count 0 followed by a byte
    ("bytes after zero sequences", M + "00 00 450000 28 68656c6c6f 00 00", None, None, ERR),
    # modes byte 0x55: reserved low bits set
    ("reserved mode bits", M + "00 00 750000 38 61626364656667 01 55 07 00 00 01", None, None,
     ERR),
    # --- RLE-mode sequences and offsets --------------------------------------
    # "abcabcabcabc": raw literals 18 = 3<<3 "abc", one sequence, modes 00 (predefined),
    # stream 16 6E 08: LL state 3 (code 3), OF state 14 (code 2), ML state 5 (code 6),
    # offset extra bits 10 -> Offset_Value 6 -> offset 3, match length 9.
    ("predefined tables", M + "20 0c 4d0000 18616263 01 00 166e08", None, None,
     b"abcabcabcabc"),
    # Two sequences through the predefined tables, so the state updates count:
    #   1: LL 4 "abcd", new offset 4 (value 7: code 2, bits 11), ML 4 (code 1)
    #   2: LL 1 "X", value 1 = Rep1 = 4 (code 0), ML 4 (code 1) -> "bcdX"
    # Cells (state: symbol/bits/baseline): LL 4: 4/5/0 reaches 2: 1/5/32;
    # OF 14: 2/5/0 reaches 0: 0/5/0; ML 1: 1/4/0 reaches 1: 1/4/0.
    # Reads: LL 4 (6), OF 14 (5), ML 1 (6), offset bits 3 (2), then updates LL 2 (5),
    # ML 1 (4), OF 0 (5).  Written last-first: 0 | 1<<5 | 2<<9 | 3<<14 | 1<<16 |
    # 14<<22 | 4<<27 | mark 1<<33 = 0x22381C420 -> 20 C4 81 23 02.  Block 13 -> BH 0x6D.
    ("predefined tables, two sequences", M + "00 00 6d0000 28 6162636458 02 00 20c4812302",
     None, None, b"abcdabcdXbcdX"),
    # Raw literals "abcdefg" (38 ...), 1 sequence, modes 0x54, LL code 7, ML code 0 (3).
    # Offset d is Offset_Value d+3: d=1..4 -> code 2 with 2 extra bits d-1, stream
    # (d-1) | 1<<2; d=5..7 -> code 3 with 3 extra bits d-5, stream (d-5) | 1<<3.
    # Block: 1+7+1+1+3+1 = 14 bytes -> BH 1|4|14<<3 = 0x75.
    ("new offset 1", M + "00 00 750000 38 61626364656667 01 54 07 02 00 04", None, None,
     b"abcdefgggg"),
    ("new offset 2", M + "00 00 750000 38 61626364656667 01 54 07 02 00 05", None, None,
     b"abcdefgfgf"),
    ("new offset 4", M + "00 00 750000 38 61626364656667 01 54 07 02 00 07", None, None,
     b"abcdefgdef"),
    ("new offset 5", M + "00 00 750000 38 61626364656667 01 54 07 03 00 08", None, None,
     b"abcdefgcde"),
    ("new offset 7", M + "00 00 750000 38 61626364656667 01 54 07 03 00 0a", None, None,
     b"abcdefgabc"),
    ("new offset 8 beyond history", M + "00 00 750000 38 61626364656667 01 54 07 03 00 0b",
     None, None, ERR),
    # Literal length 10 (code 10, raw literals 0x50 = 10<<3 "0123456789"):
    # code 0 -> value 1 -> Rep1 = 1; code 1 bit 0 -> value 2 -> Rep2 = 4;
    # code 1 bit 1 -> value 3 -> Rep3 = 8.  Block 17 bytes -> BH 0x8D.
    ("rep1 with literals", M + "00 00 8d0000 50 30313233343536373839 01 54 0a 00 00 01",
     None, None, b"0123456789999"),
    ("rep2 with literals", M + "00 00 8d0000 50 30313233343536373839 01 54 0a 01 00 02",
     None, None, b"0123456789678"),
    ("rep3 with literals", M + "00 00 8d0000 50 30313233343536373839 01 54 0a 01 00 03",
     None, None, b"0123456789234"),
    # A raw block "0123456789" (BH 0|0|10<<3 = 0x50), then compressed blocks with no
    # literals (00) and literal length 0 (LL code 0); each block is 7 bytes (BH 0x3C
    # not last, 0x3D last):
    #   code 0       -> value 1, LL 0 -> Rep2 = 4          -> "678"
    #   code 1 bit 0 -> value 2, LL 0 -> Rep3 = 8          -> "234"
    #   code 1 bit 1 -> value 3, LL 0 -> Rep1 - 1 = 0      -> refused
    ("ll0 value 1 takes rep2", M + "00 00 500000 30313233343536373839 3d0000 00 01 54 00 00 00 01",
     None, None, b"0123456789678"),
    ("ll0 value 2 takes rep3", M + "00 00 500000 30313233343536373839 3d0000 00 01 54 00 01 00 02",
     None, None, b"0123456789234"),
    ("ll0 value 3 with rep1 = 1", M + "00 00 500000 30313233343536373839 3d0000 00 01 54 00 01 00 03",
     None, None, ERR),
    # Repeat offsets carried across blocks:
    #   block 2: new offset 5 (value 8: code 3, bits 000, stream 08) -> "567",
    #            reps (5, 1, 4)
    #   block 3: value 3 with LL 0 -> Rep1 - 1 = 4 -> out[13-4..] = "956", reps (4, 5, 1)
    #   block 4: value 1 with LL 0 -> Rep2 = 5 -> out[16-5..] = "679", reps (5, 4, 1)
    ("repeat offsets across blocks",
     M + "00 00 500000 30313233343536373839"
     "3c0000 00 01 54 00 03 00 08"
     "3c0000 00 01 54 00 01 00 03"
     "3d0000 00 01 54 00 00 00 01", None, None, b"0123456789567956679"),
    # Overlapping long match: LL 1 ('a'), offset 1 (Rep1), ML code 31 = 34 bytes.
    # Raw literals 08 61, block 8 bytes -> BH 0x45.
    ("overlapping match", M + "00 00 450000 08 61 01 54 01 00 1f 01", None, None, b"a" * 35),
    # Window 1 KiB; two RLE blocks of 600 'x' (BH 2|600<<3 = 0x12C2), then a compressed
    # block with LL 0 and a new offset: 1024 -> value 1027 = code 10 with 10 bits 3,
    # stream 0x403 = 03 04; 1025 -> bits 4 = 04 04.  Block 8 bytes -> BH 0x45.
    ("offset equal to the window", M + "00 00 c21200 78 c21200 78 450000 00 01 54 00 0a 00 0304",
     None, None, b"x" * 1203),
    ("offset beyond the window", M + "00 00 c21200 78 c21200 78 450000 00 01 54 00 0a 00 0404",
     None, None, ERR),
    # bit stream with one bit left over: stream 0x02 has the end mark at bit 1 and one
    # data bit that no read consumes (all codes RLE with no extra bits)
    ("bits left in the sequence stream", M + "00 00 450000 08 61 01 54 01 00 1f 02", None, None,
     ERR),
    ("sequence stream without end mark", M + "00 00 450000 08 61 01 54 01 00 1f 00", None, None,
     ERR),
    ("RLE literal length code 36", M + "00 00 450000 08 61 01 54 24 00 1f 01", None, None, ERR),
    ("RLE match length code 53", M + "00 00 450000 08 61 01 54 01 00 35 01", None, None, ERR),
    ("literal length beyond the literals", M + "00 00 450000 08 61 01 54 02 00 1f 01", None, None,
     ERR),
    ("repeat mode in the first block", M + "00 00 2d0000 08 61 01 fc 01", None, None, ERR),
    # --- FSE-described table ----------------------------------------------
    # LL table "30 63 1C": log 5, counts 18, 0, 0, 0, 0, 13, -1.  The -1 symbol (6)
    # takes the last cell 31.  One sequence: LL state 31 (5 bits 11111, code 6 = 6
    # literals), OF and ML RLE code 0 (value 1 = Rep1 = 1, ML 3); stream 0x3F.
    # modes 0x80|0x10|0x04 = 0x94.  Block 15 bytes -> BH 0x7D.
    ("FSE literal-length table", M + "00 00 7d0000 30 616263646566 01 94 30631c 00 00 3f",
     None, None, b"abcdeffff"),
    # one symbol holding all 32 cells: v = 33 written as v + S = 63 in 6 bits after
    # the nibble 0: F0 03 -> refused (a described table needs two symbols).  BH 0x75.
    ("FSE table with one symbol", M + "00 00 750000 30 616263646566 01 94 f003 00 00 3f",
     None, None, ERR),
    # nibble 5 -> accuracy log 10 > 9 for literal lengths
    ("FSE accuracy log too large", M + "00 00 7d0000 30 616263646566 01 94 35631c 00 00 3f",
     None, None, ERR),
    # --- Huffman literals ---------------------------------------------------
    # One stream: type 2, size format 0, regenerated 6, compressed 4+2 = 6:
    # H = 2 | 6<<4 | 6<<14 = 0x18062 -> 62 80 01.  Sequences 00.  Block 10 -> BH 0x55.
    ("huffman 1 stream raw weights", M + "00 00 550000 628001" + TREE + STREAM6 + "00",
     None, None, LITS6),
    # Four streams of 2, 2, 2, 0 literals (Q = (6+3)//4 = 2):
    #   [0,0]: 1,1 + mark -> 0b111 = 07;  [1,5]: 0001 then 01 then mark -> 0x51;
    #   [2,4]: 0000 then 001 then mark -> 0x90;  []: mark only -> 01.
    # Jump table 01 00 01 00 01 00.  Compressed size 4+6+4 = 14; size format 1:
    # H = 2 | 1<<2 | 6<<4 | 14<<14 = 0x38066 -> 66 80 03.  Block 18 -> BH 0x95.
    ("huffman 4 streams raw weights",
     M + "00 00 950000 668003" + TREE + "010001000100 07 51 90 01 00", None, None, LITS6),
    # Same with regenerated size 5 (H = 0x38056): four streams need at least 6 literals
    ("huffman 4 streams for 5 literals",
     M + "00 00 950000 568003" + TREE + "010001000100 07 51 90 01 00", None, None, ERR),
    # Treeless block after it: type 3, size format 0: H = 3 | 6<<4 | 2<<14 = 0x8063
    ("treeless literals reuse the table",
     M + "00 00 540000 628001" + TREE + STREAM6 + "00" + "350000 638000" + STREAM6 + "00",
     None, None, LITS6 * 2),
    ("treeless literals without a table", M + "00 00 350000 638000" + STREAM6 + "00", None, None,
     ERR),
    # 5 literals from the 6-literal stream: bits are left over
    ("huffman stream not consumed", M + "00 00 550000 528001" + TREE + STREAM6 + "00", None, None,
     ERR),
    # 7 literals: the stream runs dry
    ("huffman stream overrun", M + "00 00 550000 728001" + TREE + STREAM6 + "00", None, None, ERR),
    # tree 80 20: one weight 2 -> sum 2, M = 2, gap 2 -> implied weight 2: two 1-bit
    # codes and no weight-1 symbol: refused.  (H = 2 | 1<<4 | 3<<14 = 0xC012: 1 literal
    # in 3 bytes; block 7 bytes -> BH 0x3D)
    ("huffman tree without weight-1 symbols", M + "00 00 3d0000 12c000 8020 03 00", None, None,
     ERR),
    # tree 80 10: weight 1 -> implied weight 1: symbols 0 and 1 with 1-bit codes,
    # entries in order of (weight, value): 0 -> entry 0 (code 0), 1 -> entry 1 (code 1).
    # Literal 1: stream bit 0 = 1, end mark bit 1 -> 03.  Block 7 bytes -> BH 0x3D.
    ("huffman two 1-bit codes", M + "00 00 3d0000 12c000 8010 03 00", None, None, b"\x01"),
    # weights 4,3,2,0,2: sum 16 -> M 5, gap 16 -> implied weight 5, no weight-1: refused
    ("huffman bad weights", M + "00 00 550000 628001 84432020" + STREAM6 + "00", None, None, ERR),
    # nibble 13 is above the largest weight
    ("huffman weight 13", M + "00 00 550000 628001 8443d010" + STREAM6 + "00", None, None, ERR),
    # The same weights 4,3,2,0,1 FSE-coded.  Description of counts 8,8,8,4,4 at log 5:
    #   nibble 0; P=32 (n=6, S=30): v=9 in 5 bits; P=24 (n=5, S=6): 9 in 5 bits;
    #   P=16 (n=5, S=14): 9 < 14 in 4 bits; P=8 (n=4, S=6): 5 < 6 in 3 bits;
    #   P=4 (n=3, S=2): v=5 >= 4 -> 5+2 = 7 in 3 bits.  24 bits = 0xF65290 -> 90 52 F6.
    # Spreading (step 23) and numbering give, as (cell: bits, baseline):
    #   weight 0: cells 0,1,5,... (2, 0), (2, 4), ...   weight 1: cell 2 (2, 0)
    #   weight 2: cell 3 (2, 0)   weight 3: cell 8 (3, 0)   weight 4: cell 4 (3, 0)
    # States A: 4 -> 3 -> 2 and B: 8 -> 0.  Reads: A=4 (5 bits), B=8 (5), A's update
    # 3 (3 bits, giving cell 3), B's update 0 (3 bits, cell 0), A's update 2 (2 bits,
    # cell 2); B's next update runs past bit 0, so A's weight 1 ends the list.
    # Written last-first: 2|0<<2|3<<5|8<<8|4<<13|1<<18 = 0x48862 -> 62 88 04.
    # Tree: header 06 (6 bytes follow).  Literals: C = 7 + 2 = 9,
    # H = 2 | 6<<4 | 9<<14 = 0x24062 -> 62 40 02; block 13 -> BH 0x6D.
    ("huffman FSE-coded weights", M + "00 00 6d0000 624002 06 9052f6 628804" + STREAM6 + "00",
     None, None, LITS6),
    # weight stream of one empty byte (01): the two first states already run past
    # bit 0.  Tree header 04; C = 5 + 2 = 7 -> H = 0x1C062; block 11 -> BH 0x5D.
    ("huffman FSE weights stream too short", M + "00 00 5d0000 62c001 04 9052f6 01" + STREAM6
     + "00", None, None, ERR),
    # --- dictionaries -------------------------------------------------------
    # raw dictionary "ABCDEFGHIJ"; block: no literals, 1 sequence, LL 0, value 1 ->
    # Rep2 = 4 -> "GHI" from the dictionary's end.  Block 7 -> BH 0x3D.
    ("match into a raw dictionary", M + "00 00 3d0000 00 01 54 00 00 00 01",
     b"ABCDEFGHIJ".hex(), None, b"GHI"),
    ("same frame without the dictionary", M + "00 00 3d0000 00 01 54 00 00 00 01",
     None, None, ERR),
    # offset beyond window but inside the dictionary, before the frame has produced a
    # window's worth: dictionary of 2000 bytes, new offset 1500 = value 1503 = code 10,
    # 10 bits 479 = 0x1DF, stream 0x5DF -> DF 05.  Content: dict[500:503].
    ("dictionary reach beyond the window", M + "00 00 450000 00 01 54 00 0a 00 df05",
     (b"0123456789" * 200).hex(), None, b"012"),
    ("offset beyond the dictionary", M + "00 00 450000 00 01 54 00 0a 00 df05",
     (b"0123456789" * 100).hex(), None, ERR),
    # frame naming dictionary 0x01020304 (FHD 0x03: 4-byte id) with the full dictionary:
    # treeless literals use its Huffman table, modes FC = all Repeat_Mode use its tables.
    # States 0, 0, 0 (cell 0 of a 16/16 table is symbol 0): LL 0, value 1, ML 3 -> with
    # LL 0 value 1 is Rep2 = 3 (the dictionary's) -> "HIJ"; then the 6 literals.
    # 15 zero state bits + end mark bit 15 -> 00 80.  Block 9 -> BH 0x4D.
    ("full dictionary tables and repeat offsets",
     M + "03 00 04030201 4d0000 638000" + STREAM6 + "01 fc 00 80", FULL_DICT, None,
     b"HIJ" + LITS6),
    ("frame without id, full dictionary",
     M + "00 00 4d0000 638000" + STREAM6 + "01 fc 00 80", FULL_DICT, None, b"HIJ" + LITS6),
    ("dictionary id without dictionary",
     M + "03 00 04030201 4d0000 638000" + STREAM6 + "01 fc 00 80", None, None, ERR),
    # FHD 0x01: 1-byte id 05; a raw dictionary has id 0
    ("wrong dictionary id", M + "01 00 05 3d0000 00 01 54 00 00 00 01", b"ABCDEFGHIJ".hex(),
     None, ERR),
    ("repeat offset above the content",
     M + "03 00 04030201 4d0000 638000" + STREAM6 + "01 fc 00 80", BAD_REP_DICT, None, ERR),
    # a full dictionary must not have id 0
    ("full dictionary with id 0", M + "00 00 4d0000 638000" + STREAM6 + "01 fc 00 80",
     FULL_DICT.replace("04030201", "00000000"), None, ERR),
    # magic alone (8 bytes with the id) is not a usable full dictionary
    ("dictionary of only a header", HELLO, "37a430ec 04030201", None, ERR),
    # fewer than 8 bytes is raw content even with the magic
    ("short buffer is raw content", M + "00 00 3d0000 00 01 54 00 00 00 01", "37a430ec616263",
     None, bytes.fromhex("ec6162")),
]


class Vectors(unittest.TestCase):
    def test_table(self):
        for name, frame, dct, mwl, expected in VECTORS:
            with self.subTest(name):
                data = h(frame)
                d = h(dct) if dct else None
                if expected is ERR:
                    with self.assertRaises(FormatError):
                        decode_frames(data, d, mwl)
                else:
                    self.assertEqual(decode_frames(data, d, mwl), expected)

    def test_skippable_variants(self):
        for v in range(16):
            with self.subTest(v):
                data = h(skippable(v, bytes([v]) * v) + HELLO)
                self.assertEqual(decode_frames(data), b"hello")


class Tables(unittest.TestCase):
    def test_fse_description_example(self):
        # counts 18, 0, 0, 0, 0, 13, -1 at log 5 are the 3 bytes 30 63 1C
        counts, log, used = decode.read_fse_description(h("30631c"), 0, 3, 35, 9)
        self.assertEqual((counts, log, used), ([18, 0, 0, 0, 0, 13, -1], 5, 3))
        # the same description cut to 2 bytes runs past its input
        with self.assertRaises(FormatError):
            decode.read_fse_description(h("3063"), 0, 2, 35, 9)
        # symbol limit 5 cannot hold symbol 6
        with self.assertRaises(FormatError):
            decode.read_fse_description(h("30631c"), 0, 3, 5, 9)

    def test_fse_cells_of_count_3(self):
        # count 3 at log 5: x = 3, 4, 5 -> (4 bits, 3*16-32 = 16), (3, 4*8-32 = 0), (3, 8)
        t = decode.FseTable([3, 29], 5)
        self.assertEqual([c for c in t.cells if c[0] == 0], [(0, 4, 16), (0, 3, 0), (0, 3, 8)])

    def test_predefined_cells(self):
        # a few cells from each predefined table (symbol/bits/baseline)
        self.assertEqual(decode.PREDEFINED_LL.cells[:3], [(0, 4, 0), (0, 4, 16), (1, 5, 32)])
        self.assertEqual(decode.PREDEFINED_LL.cells[60:], [(35, 6, 0), (34, 6, 0), (33, 6, 0),
                                                           (32, 6, 0)])
        self.assertEqual(decode.PREDEFINED_OF.cells[15], (7, 4, 16))
        self.assertEqual(decode.PREDEFINED_OF.cells[27:], [(28, 5, 0), (27, 5, 0), (26, 5, 0),
                                                           (25, 5, 0), (24, 5, 0)])
        self.assertEqual(decode.PREDEFINED_ML.cells[43:46], [(1, 4, 32), (1, 4, 48), (2, 4, 16)])
        self.assertEqual(decode.PREDEFINED_ML.cells[57], (52, 6, 0))

    def test_code_tables(self):
        # literal length codes: 25 -> 64 + 6 bits; 35 -> 2^16 + 16 bits
        self.assertEqual(decode.LL_CODES[25], (64, 6))
        self.assertEqual(decode.LL_CODES[35], (65536, 16))
        # match length codes: 43 -> 131 + 7 bits; 52 -> 2^16 + 3 + 16 bits
        self.assertEqual(decode.ML_CODES[43], (131, 7))
        self.assertEqual(decode.ML_CODES[52], (65539, 16))


class Xxh64(unittest.TestCase):
    # Published XXH64 values (seed 0).
    KNOWN = [(b"", 0xEF46DB3751D8E999), (b"a", 0xD24EC4F1A98C6E5B),
             (b"abc", 0x44BC2CF5AD770999)]

    def test_known_answers(self):
        for data, value in self.KNOWN:
            self.assertEqual(decode.xxh64(data), value)


class Writers(unittest.TestCase):
    """The generator's own writers reproduce the hand-derived bytes above."""

    def test_fse_description(self):
        self.assertEqual(generate.write_fse_description([18, 0, 0, 0, 0, 13, -1], 5), h("30631c"))
        self.assertEqual(generate.write_fse_description([16, 16], 5), h("103f"))

    def test_huffman_example(self):
        code = generate.HufCode({0: 1, 1: 2, 2: 3, 4: 4, 5: 4})
        self.assertEqual(generate.huffman_description(code, None, "raw"), h(TREE))
        self.assertEqual(code.stream(LITS6), h(STREAM6))
        self.assertEqual(code.stream(b""), h("01"))

    def test_fse_weights_round_trip(self):
        # FSE-described weights for a 200-symbol code decode to the same weights
        import random
        rnd = random.Random(3)
        freqs = {s: rnd.randint(1, 1000) for s in range(200)}
        code = generate.HufCode(generate.huffman_lengths(freqs))
        desc = generate.huffman_description(code, rnd, "fse")
        self.assertIsNotNone(desc)
        self.assertLess(desc[0], 128)
        table, used = decode.read_huffman_tree(desc, 0, len(desc))
        self.assertEqual(used, len(desc))
        self.assertEqual(table.weights, code.weight_list() + [code.weights[code.last]])

    def test_stream_from_reads(self):
        # reads 5 bits 31 then nothing: "3F" as in the FSE literal-length vector
        self.assertEqual(generate.stream_from_reads([(31, 5), (0, 0)]), h("3f"))
        # offset value 1027 = code 10 with 10 extra bits 3 -> 03 04
        self.assertEqual(generate.stream_from_reads([(3, 10)]), h("0304"))


class Generated(unittest.TestCase):
    # 0-159, plus seeds known to reach the long literal-length and match-length codes
    SEEDS = list(range(0, 160)) + [161, 261]
    # forms the seeds above must reach between them
    REQUIRED = {
        "block-raw", "block-rle", "block-compressed", "lit-raw", "lit-rle",
        "lit-huf1-raw", "lit-huf1-fse", "lit-huf4-raw", "lit-huf4-fse",
        "lit-treeless1", "lit-treeless4", "lit-treeless-dict-table",
        "seq-ll-pre", "seq-ll-rle", "seq-ll-fse", "seq-ll-rep",
        "seq-of-pre", "seq-of-rle", "seq-of-fse", "seq-of-rep",
        "seq-ml-pre", "seq-ml-rle", "seq-ml-fse", "seq-ml-rep", "seq-rep-dict-table",
        "nseq-1byte", "nseq-2byte", "nseq-3byte", "repcode", "new-offset",
        "match-earlier-block", "match-dict", "match-dict-to-frame",
        "match-dict-beyond-window", "dict-raw", "dict-full", "dict-id-1", "dict-id-2",
        "dict-id-4", "single-segment", "windowed", "no-size", "size-1", "size-2",
        "size-4", "size-8", "checksum", "skippable", "multi-frame", "huf-11-bit-codes",
        "huf-256-symbols", "block-compressed-empty", "long-match", "long-literal-length"}

    def test_seeds_decode(self):
        seen = set()
        singles = []
        for seed in self.SEEDS:
            with self.subTest(seed=seed):
                # generate() itself decodes each record with decode.py and raises on
                # a mismatch; decode again here so the test states it
                for rec in generate.generate(seed, 1):
                    d = bytes.fromhex(rec["dict"]) if rec["dict"] else None
                    frame = bytes.fromhex(rec["frame"])
                    self.assertEqual(decode_frames(frame, d).hex(), rec["content"])
                    seen |= set(rec["name"].split(","))
                    if ("multi-frame" not in rec["name"] and "skippable" not in rec["name"]
                            and len(frame) < 400):
                        singles.append((frame, d))
        self.assertEqual(self.REQUIRED - seen, set())
        # strictness: no proper prefix of a single frame decodes
        self.assertGreater(len(singles), 10)
        for frame, d in singles:
            for cut in range(1, len(frame)):
                with self.subTest(cut=cut, frame=frame.hex()):
                    with self.assertRaises(FormatError):
                        decode_frames(frame[:cut], d)

    def test_checksum_flip(self):
        n = 0
        for seed in range(40):
            for rec in generate.generate(seed, 1):
                if "checksum" not in rec["name"] or "multi-frame" in rec["name"] \
                        or "skippable" in rec["name"]:
                    continue
                frame = bytearray.fromhex(rec["frame"])
                frame[-1] ^= 0x10
                d = bytes.fromhex(rec["dict"]) if rec["dict"] else None
                with self.assertRaises(FormatError):
                    decode_frames(bytes(frame), d)
                n += 1
        self.assertGreater(n, 3)

    def test_mutations_fail_cleanly(self):
        # damaged frames and dictionaries either decode or raise FormatError, never
        # anything else (an IndexError here would be a fault of the decoder)
        import random
        rnd = random.Random(5)
        for seed in range(20):
            rec = next(generate.generate(seed, 1))
            frame = bytes.fromhex(rec["frame"])
            d = bytes.fromhex(rec["dict"]) if rec["dict"] else None
            if len(frame) > 5000:
                continue
            for _ in range(25):
                f = bytearray(frame)
                i = rnd.randrange(len(f))
                if rnd.random() < 0.7:
                    f[i] ^= 1 << rnd.randrange(8)
                else:
                    del f[i:i + rnd.randint(1, 3)]
                dd = d
                if d and rnd.random() < 0.3:
                    dd = bytearray(d)
                    dd[rnd.randrange(len(dd))] ^= 1 << rnd.randrange(8)
                    dd = bytes(dd)
                try:
                    decode_frames(bytes(f), dd)
                except FormatError:
                    pass

    def test_command_line(self):
        res = subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), "--seed", "11",
                              "--count", "3"], capture_output=True, text=True, check=True)
        recs = [json.loads(x) for x in res.stdout.splitlines()]
        self.assertEqual(len(recs), 3)
        for rec in recs:
            self.assertEqual(set(rec), {"name", "frame", "dict", "content"})
            d = bytes.fromhex(rec["dict"]) if rec["dict"] else None
            self.assertEqual(decode_frames(bytes.fromhex(rec["frame"]), d).hex(), rec["content"])
        # the same seed gives the same records
        again = subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), "--seed", "11",
                                "--count", "3"], capture_output=True, text=True, check=True)
        self.assertEqual(again.stdout, res.stdout)


class CommandLine(unittest.TestCase):
    def test_file(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            frame = os.path.join(tmp, "f")
            dct = os.path.join(tmp, "d")
            with open(frame, "wb") as f:
                f.write(h(M + "00 00 3d0000 00 01 54 00 00 00 01"))
            with open(dct, "wb") as f:
                f.write(b"ABCDEFGHIJ")
            script = os.path.join(HERE, "decode.py")
            ok = subprocess.run([sys.executable, script, frame, "--dict", dct],
                                capture_output=True, check=True)
            self.assertEqual(ok.stdout, b"GHI")
            bad = subprocess.run([sys.executable, script, frame], capture_output=True)
            self.assertEqual(bad.returncode, 1)
            self.assertEqual(bad.stdout, b"")
            self.assertIn(b"offset", bad.stderr)

    def test_jsonl(self):
        lines = [{"frame": h(HELLO).hex()},
                 {"frame": h(M + "00 b0 290000").hex(), "dict": None, "max_window_log": None},
                 {"frame": h(M + "00 00 3d0000 00 01 54 00 00 00 01").hex(),
                  "dict": b"ABCDEFGHIJ".hex(), "max_window_log": 20}]
        inp = "".join(json.dumps(x) + "\n" for x in lines)
        res = subprocess.run([sys.executable, os.path.join(HERE, "decode.py"), "--jsonl"],
                             input=inp, capture_output=True, text=True, check=True)
        out = [json.loads(x) for x in res.stdout.splitlines()]
        self.assertEqual(out[0], {"ok": True, "content": b"hello".hex()})
        self.assertFalse(out[1]["ok"])
        self.assertTrue(out[1]["error"])
        self.assertEqual(out[2], {"ok": True, "content": b"GHI".hex()})


if __name__ == "__main__":
    unittest.main()
