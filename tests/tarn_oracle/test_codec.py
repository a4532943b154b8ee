"""Tests of the reference codec: fixed byte vectors (documented examples and
vectors worked out by hand from the encoding rules), malformed input, the
nesting allowance, and round trips of random values."""

import json
import os
import random
import subprocess
import sys
import tracemalloc
import unittest

import codec

HERE = os.path.dirname(os.path.abspath(__file__))


def I(t, v):
    return {"t": t, "v": v}


def S(*fields):
    return {"t": "struct", "fields": [{"id": i, "v": v} for i, v in fields]}


def L(elem, *items, t="list"):
    return {"t": t, "elem": elem, "v": list(items)}


def M(key, val, *pairs):
    return {"t": "map", "key": key, "val": val, "v": [list(p) for p in pairs]}


def Z(n):
    return "00" * n


# (hex, value): encode(value) == hex, decode(hex) == value, consumed == length.
COMPACT_VECTORS = [
    # Documented examples.
    ("16021802616200", S((1, I("i64", 1)), (2, I("string", "6162")))),
    # 20 after 1: delta 19 > 15, so the code byte 05 then zigzag(20) = 40.
    ("150005280000", S((1, I("i32", 0)), (20, I("i32", 0)))),
    ("1100", S((1, I("bool", True)))),
    ("1200", S((1, I("bool", False)))),
    # 14 elements fit the header nibble: (14 << 4) | 5 = E5.
    ("19e5" + Z(14) + "00", S((1, L("i32", *[I("i32", 0)] * 14)))),
    # 15 elements: F0 | 5, then varint 15.
    ("19f50f" + Z(15) + "00", S((1, L("i32", *[I("i32", 0)] * 15)))),
    ("1b0000", S((1, M(None, None)))),
    ("150100", S((1, I("i32", -1)))),
    ("16" + "ff" * 9 + "0100", S((1, I("i64", -(1 << 63))))),
    ("15ffffffff0f00", S((1, I("i32", -(1 << 31))))),
    ("173ff000000000000000", S((1, I("double", 1.0)))),

    # Worked out by hand.
    # A nested struct starts its own deltas at 0 and the outer one resumes
    # at 1 afterwards: 1C | 15 02 00 | 15 04 00.
    ("1c1502001504" "00", S((1, S((1, I("i32", 1)))), (2, I("i32", 2)))),
    # Id -1: delta is negative, long form 05 then zigzag(-1) = 01.
    ("05010000", S((-1, I("i32", 0)))),
    # Id 0 at struct begin: delta 0 also takes the long form.
    ("05000000", S((0, I("i32", 0)))),
    # Ids 5 then 3: 53 FD (byte -3), then 03 and zigzag(3) = 06, then 01.
    ("53fd03060100", S((5, I("byte", -3)), (3, I("byte", 1)))),
    # Delta 15 is the largest short form; 16 needs 05 and zigzag(16) = 20.
    ("f50000", S((15, I("i32", 0)))),
    ("05200000", S((16, I("i32", 0)))),
    # Bool in the long form: code 01, zigzag(20) = 28, no value byte.
    ("012800", S((20, I("bool", True)))),
    # i16 -32768: zigzag 0xFFFF = 7F|80, 7F|80, 03.  32767: zigzag 0xFFFE.
    ("14ffff0300", S((1, I("i16", -32768)))),
    ("14feff0300", S((1, I("i16", 32767)))),
    # i32 max: zigzag 0xFFFFFFFE in five groups.
    ("15feffffff0f00", S((1, I("i32", (1 << 31) - 1)))),
    # i64 max: zigzag 2^64 - 2 = FE, eight FF, 01.
    ("16fe" + "ff" * 8 + "0100", S((1, I("i64", (1 << 63) - 1)))),
    # float 1.5: sign 0, exponent 127, mantissa .1 -> 3FC00000, big-endian.
    ("1d3fc0000000", S((1, I("float", 1.5)))),
    ("17" + "8000000000000000" + "00", S((1, I("double", -0.0)))),
    ("17" + "7ff0000000000000" + "00", S((1, I("double", "inf")))),
    ("17" + "7ff8000000000000" + "00", S((1, I("double", "nan")))),
    # Bool elements are one byte each, 1 true and 2 false; header (2<<4)|1.
    ("1921010200", S((1, L("bool", I("bool", True), I("bool", False))))),
    # Map {1: "a"}: size 01, types (5 << 4) | 8 = 58, key 02, value 01 61.
    ("1b01580201" "6100", S((1, M("i32", "string",
                                   (I("i32", 1), I("string", "61")))))),
    # Bool keys and values carry code 1 in the type byte: 11.
    ("1b0111010200", S((1, M("bool", "bool",
                              (I("bool", True), I("bool", False)))))),
    # An empty set still names its element type: (0 << 4) | 8.
    ("1a0800", S((1, L("string", t="set")))),
    # 200 bytes: F0 | 3, varint 200 = C8 01.
    ("19f3c801" + Z(200) + "00", S((1, L("byte", *[I("byte", 0)] * 200)))),
    # A 128-byte string: length varint 80 01.
    ("188001" + "ab" * 128 + "00", S((1, I("string", "ab" * 128)))),
    # list<list<i32>> [[1]]: outer (1 << 4) | 9, inner (1 << 4) | 5, 02.
    ("1919150200", S((1, L("list", L("i32", I("i32", 1)))))),
    # A struct inside a list starts its deltas at 0, and the outer field 2
    # still follows field 1: 19 | 1C 35 00 00 | 15 00 | 00.
    ("191c3500001500" "00", S((1, L("struct", S((3, I("i32", 0))))),
                              (2, I("i32", 0)))),
]

# Input the reader accepts although no writer produces it.
COMPACT_DECODE_ONLY = [
    # Three elements announced in the long form.
    ("19f503000000" "00", S((1, L("i32", *[I("i32", 0)] * 3)))),
    # Any element byte other than 1 reads as false.
    ("19110000", S((1, L("bool", I("bool", False))))),
    # A header whose low nibble is 0 ends the struct, whatever its high one.
    ("10", S()),
    # Bits beyond 32 in the fifth varint byte are dropped.
    ("15ffffffff7f00", S((1, I("i32", -(1 << 31))))),
    # A long-form id is truncated to 16 bits: zigzag(65541) = 131082 =
    # 0x2000A -> 8A 80 08, read back as 65541 & 0xFFFF = 5.
    ("058a80080000", S((5, I("i32", 0)))),
    # i16 is read as a 32-bit varint and kept to its low 16 bits:
    # 82 80 08 = 0x20002 = zigzag(65537), and 65537 & 0xFFFF = 1.
    ("1482800800", S((1, I("i16", 1)))),
    # Code 2 in a list header is bool too.
    ("19120100", S((1, L("bool", I("bool", True))))),
]

BINARY_VECTORS = [
    # Field 5 as an i32: header 08 00 05, four value bytes.
    ("080005" "0000002a" "00", S((5, I("i32", 42)))),
    ("0a0001" "0000000000000001" "0b0002" "00000002" "6162" "00",
     S((1, I("i64", 1)), (2, I("string", "6162")))),
    ("020001" "01" "00", S((1, I("bool", True)))),
    ("020001" "00" "00", S((1, I("bool", False)))),
    ("030001" "fd" "00", S((1, I("byte", -3)))),
    ("060001" "fffe" "00", S((1, I("i16", -2)))),
    ("0a0001" "8000000000000000" "00", S((1, I("i64", -(1 << 63))))),
    ("040001" "3ff0000000000000" "00", S((1, I("double", 1.0)))),
    ("130001" "3fc00000" "00", S((1, I("float", 1.5)))),
    ("130001" "7fc00000" "00", S((1, I("float", "nan")))),
    ("08ffff" "00000000" "00", S((-1, I("i32", 0)))),
    ("087fff" "00000000" "00", S((32767, I("i32", 0)))),
    # list<bool>: element type 02, size 2, bytes 01 00.
    ("0f0001" "02" "00000002" "0100" "00",
     S((1, L("bool", I("bool", True), I("bool", False))))),
    ("0e0001" "0b" "00000001" "00000001" "61" "00",
     S((1, L("string", I("string", "61"), t="set")))),
    ("0d0001" "080b" "00000001" "00000001" "00000001" "61" "00",
     S((1, M("i32", "string", (I("i32", 1), I("string", "61")))))),
    # An empty map keeps both type bytes.
    ("0d0001" "0b0a" "00000000" "00", S((1, M("string", "i64")))),
    ("0c0001" "060002" "0007" "00" "00", S((1, S((2, I("i16", 7)))))),
    ("0f0001" "0c" "00000001" "080003" "00000000" "00" "00",
     S((1, L("struct", S((3, I("i32", 0))))))),
]

TRUNCATED = codec.ERR_TRUNCATED
NEGATIVE = codec.ERR_NEGATIVE
UNDERFLOW = codec.ERR_UNDERFLOW


def skip_type(code):
    return "Encountered invalid field/element type (%d) during skipping" % code


COMPACT_ERRORS = [
    ("", UNDERFLOW),
    ("1e00", "don't know what type: 14"),
    ("1f00", "don't know what type: 15"),
    ("191e", "don't know what type: 14"),
    ("1b01e5", "don't know what type: 14"),
    ("1b015e", "don't know what type: 14"),
    ("15ffffffffff0100", codec.ERR_VARINT),
    ("16" + "ff" * 10 + "01", codec.ERR_VARINT),
    # 3,000,000,000 = 0xB2D05E00 -> 80 BC C1 96 0B: negative as i32.
    ("19f580bcc1960b", NEGATIVE),
    # String length 0x80000000 -> 80 80 80 80 08.
    ("1880808080080000", NEGATIVE),
    # The map type byte is read before the size is refused.
    ("1b808080800855", NEGATIVE),
    # Forged lengths: 0x7FFFFFFF -> FF FF FF FF 07.
    ("18ffffffff076162", TRUNCATED),
    ("19f7ffffffff07" + Z(16), TRUNCATED),
    ("1bffffffff0777" + Z(16), TRUNCATED),
    # 3 doubles announced, 16 bytes present.
    ("1937" + Z(16), TRUNCATED),
    ("18036162", TRUNCATED),
    # Element type 0 has no value.
    ("191000", skip_type(0)),
]

BINARY_ERRORS = [
    ("", UNDERFLOW),
    ("02000102", "Attempt to interpret value 2 as bool, "
                 "probably the data is corrupted"),
    ("0d00010b0bffffffff", NEGATIVE),
    ("0f00010880000000", NEGATIVE),
    ("0b0001ffffffff", NEGATIVE),
    ("0b00017fffffff6162", TRUNCATED),
    ("0b00010000000361", TRUNCATED),
    ("0f00010a7fffffff" + Z(8), TRUNCATED),
    ("0d00010b0b7fffffff" + Z(8), TRUNCATED),
    ("0f00010a00000002" + Z(15), TRUNCATED),
    ("0f00010500000000", skip_type(5)),
    ("0d0001080700000000", skip_type(7)),
] + [("%02x0001" % code, skip_type(code)) for code in (1, 5, 7, 18, 20, 255)]


def decode_error(protocol, text):
    try:
        codec.decode(protocol, bytes.fromhex(text))
    except codec.CodecError as e:
        return str(e)
    return None


class VectorTest(unittest.TestCase):
    def check_table(self, protocol, table, encodes=True):
        for text, value in table:
            with self.subTest(protocol=protocol, hex=text):
                data = bytes.fromhex(text)
                if encodes:
                    self.assertEqual(codec.encode(protocol, value).hex(), text)
                got, consumed = codec.decode(protocol, data)
                self.assertEqual(got, value)
                self.assertEqual(consumed, len(data))
                # Trailing bytes are left unread.
                got, consumed = codec.decode(protocol, data + b"\x07\x00")
                self.assertEqual((got, consumed), (value, len(data)))

    def test_compact_vectors(self):
        self.check_table("compact", COMPACT_VECTORS)

    def test_compact_decode_only(self):
        self.check_table("compact", COMPACT_DECODE_ONLY, encodes=False)

    def test_binary_vectors(self):
        self.check_table("binary", BINARY_VECTORS)

    def test_every_prefix_is_refused(self):
        for protocol, table in (("compact", COMPACT_VECTORS),
                                ("binary", BINARY_VECTORS)):
            for text, _ in table:
                data = bytes.fromhex(text)
                for cut in range(len(data)):
                    with self.subTest(protocol=protocol, hex=text, cut=cut):
                        with self.assertRaises(codec.CodecError) as ctx:
                            codec.decode(protocol, data[:cut])
                        self.assertIn(str(ctx.exception),
                                      (TRUNCATED, UNDERFLOW))


class ErrorTest(unittest.TestCase):
    def test_malformed_input(self):
        for protocol, table in (("compact", COMPACT_ERRORS),
                                ("binary", BINARY_ERRORS)):
            for text, message in table:
                with self.subTest(protocol=protocol, hex=text):
                    self.assertEqual(decode_error(protocol, text), message)

    def test_types_without_a_value_form(self):
        # u64, utf8 and utf16 exist on the Binary wire but not in values.
        for code in (9, 16, 17):
            with self.subTest(code=code):
                message = decode_error("binary", "%02x0001" % code + Z(8))
                self.assertIn("no value form", message)

    def test_forged_lengths_allocate_nothing(self):
        # 2 GiB announced in a few bytes: refused before any storage grows.
        cases = [
            ("compact", "18ffffffff07" + Z(4)),
            ("compact", "19f7ffffffff07" + Z(4)),
            ("compact", "1bffffffff07cc" + Z(4)),
            ("binary", "0b00017fffffff" + Z(4)),
            ("binary", "0f00010c7fffffff" + Z(4)),
            ("binary", "0d00010b0b7fffffff" + Z(4)),
        ]
        for protocol, text in cases:
            with self.subTest(protocol=protocol, hex=text):
                tracemalloc.start()
                try:
                    self.assertEqual(decode_error(protocol, text), TRUNCATED)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertLess(peak, 1 << 20)

    def test_bad_values_are_refused_on_encode(self):
        cases = [
            I("i32", 0),                       # top level must be a struct
            S((1, I("i32", 1 << 31))),
            S((1, I("byte", 128))),
            S((1, I("i16", -32769))),
            S((1, I("i64", 1 << 63))),
            S((1, I("i32", True))),
            S((1, I("bool", 1))),
            S((1, I("float", 1e39))),
            S((1, I("string", "abc"))),
            S((1, I("u64", 1))),
            S((1, I("void", 0))),
            S((40000, I("i32", 0))),
            S((1, L("i32", I("i64", 0)))),
            S((1, M("i32", "bool", (I("i32", 0), I("i32", 0))))),
        ]
        for protocol in ("compact", "binary"):
            for value in cases:
                with self.subTest(protocol=protocol, value=value):
                    with self.assertRaises(codec.CodecError):
                        codec.encode(protocol, value)


def nested_structs(levels):
    """A struct with `levels` structs open in total (the top one included),
    each nested in field 1 of its parent."""
    value = S()
    for _ in range(levels - 1):
        value = S((1, value))
    return value


class DepthTest(unittest.TestCase):
    LIMIT = codec.MAX_DEPTH

    def test_decode_boundary(self):
        # Compact: 1C opens a struct in field 1 (delta 1, code 12); each of
        # the k + 1 structs ends with 00.  19 opens a list of one list
        # ((1 << 4) | 9); the innermost is an empty i32 list, 05.
        # Binary: 0C 00 01 opens a struct in field 1.
        def structs_c(k):
            return "1c" * k + "00" * (k + 1)

        def lists_c(k):
            return "19" + "19" * (k - 1) + "05" + "00"

        def structs_b(k):
            return "0c0001" * k + "00" * (k + 1)

        # The top struct is one level, so k nested ones make k + 1.
        for protocol, build in (("compact", structs_c), ("compact", lists_c),
                                ("binary", structs_b)):
            with self.subTest(protocol=protocol, build=build.__name__):
                ok = bytes.fromhex(build(self.LIMIT - 1))
                _, consumed = codec.run_deep(codec.decode, protocol, ok)
                self.assertEqual(consumed, len(ok))
                deep = bytes.fromhex(build(self.LIMIT))
                with self.assertRaises(codec.CodecError) as ctx:
                    codec.run_deep(codec.decode, protocol, deep)
                self.assertEqual(str(ctx.exception), codec.ERR_DEPTH)

    def test_encode_boundary(self):
        for protocol in ("compact", "binary"):
            with self.subTest(protocol=protocol):
                data = codec.run_deep(codec.encode, protocol,
                                      nested_structs(self.LIMIT))
                # k structs: k - 1 field headers (1 or 3 bytes) and k stops.
                header = {"compact": 1, "binary": 3}[protocol]
                self.assertEqual(len(data),
                                 header * (self.LIMIT - 1) + self.LIMIT)
                with self.assertRaises(codec.CodecError) as ctx:
                    codec.run_deep(codec.encode, protocol,
                                   nested_structs(self.LIMIT + 1))
                self.assertEqual(str(ctx.exception), codec.ERR_DEPTH)

    def test_list_levels_count_on_encode(self):
        lists = L("i32")
        for _ in range(self.LIMIT - 1):
            lists = L("list", lists)
        for protocol in ("compact", "binary"):
            with self.subTest(protocol=protocol):
                # The top struct and LIMIT - 1 lists fit; LIMIT lists do not.
                codec.run_deep(codec.encode, protocol, S((1, lists["v"][0])))
                with self.assertRaises(codec.CodecError) as ctx:
                    codec.run_deep(codec.encode, protocol, S((1, lists)))
                self.assertEqual(str(ctx.exception), codec.ERR_DEPTH)


SCALARS = ["bool", "byte", "i16", "i32", "i64", "double", "float", "string"]
ALL_TYPES = SCALARS + ["struct", "list", "set", "map"]


def random_value(rng, name, depth):
    if name == "bool":
        return I(name, rng.random() < 0.5)
    if name in codec.INT_RANGE:
        lo, hi = codec.INT_RANGE[name]
        pick = rng.choice([lo, hi, 0, -1, 1, rng.randint(lo, hi),
                           rng.randint(max(lo, -200), min(hi, 200))])
        return I(name, pick)
    if name == "double":
        return I(name, rng.choice([0.5, -2.25, 1e300, 5e-324, rng.random(),
                                   "nan", "inf", "-inf"]))
    if name == "float":
        return I(name, rng.choice([0.5, -3.0, 2.0 ** -149, 2.0 ** 127, "nan"]))
    if name == "string":
        return I(name, bytes(rng.randrange(256)
                             for _ in range(rng.choice([0, 1, 5, 130]))).hex())
    kinds = SCALARS if depth > 3 else ALL_TYPES
    if name == "struct":
        ids = [rng.choice([rng.randint(-5, 40), rng.randint(-32768, 32767)])
               for _ in range(rng.randint(0, 5))]
        return S(*[(i, random_value(rng, rng.choice(kinds), depth + 1))
                   for i in ids])
    count = rng.choice([0, 1, 3, 14, 15, 20])
    if name in ("list", "set"):
        elem = rng.choice(kinds)
        return L(elem, *[random_value(rng, elem, depth + 1)
                         for _ in range(count)], t=name)
    key, val = rng.choice(kinds), rng.choice(kinds)
    return M(key, val, *[(random_value(rng, key, depth + 1),
                          random_value(rng, val, depth + 1))
                         for _ in range(count)])


def without_empty_map_types(value):
    """Compact keeps no types for an empty map; blank them for comparison."""
    if isinstance(value, dict):
        out = {k: without_empty_map_types(v) for k, v in value.items()}
        if value.get("t") == "map" and not value["v"]:
            out["key"] = out["val"] = None
        return out
    if isinstance(value, list):
        return [without_empty_map_types(v) for v in value]
    return value


class RoundTripTest(unittest.TestCase):
    def test_random_values(self):
        rng = random.Random(36)
        for n in range(300):
            value = random_value(rng, "struct", 0)
            binary = codec.encode("binary", value)
            compact = codec.encode("compact", value)
            with self.subTest(n=n):
                got, consumed = codec.decode("binary", binary)
                self.assertEqual(got, value)
                self.assertEqual(consumed, len(binary))
                got, consumed = codec.decode("compact", compact)
                self.assertEqual(got, without_empty_map_types(value))
                self.assertEqual(consumed, len(compact))


class ServeTest(unittest.TestCase):
    def test_line_protocol(self):
        value = S((1, I("i64", 1)), (2, I("string", "6162")))
        requests = [
            {"op": "encode", "protocol": "compact", "value": value},
            {"op": "decode", "protocol": "compact", "hex": "16021802616200ff"},
            {"op": "encode", "protocol": "binary",
             "value": S((1, I("double", "nan")))},
            {"op": "decode", "protocol": "binary", "hex": "02000102"},
            {"op": "decode", "protocol": "compact", "hex": "zz"},
            {"op": "encode", "protocol": "json", "value": value},
        ]
        lines = [json.dumps(r) for r in requests] + ["not json"]
        out = subprocess.run([sys.executable, os.path.join(HERE, "codec.py"),
                              "serve"], input="\n".join(lines) + "\n",
                             capture_output=True, text=True, timeout=60,
                             check=True).stdout.splitlines()
        answers = [json.loads(line) for line in out]
        self.assertEqual(len(answers), len(lines))
        self.assertEqual(answers[0], {"hex": "16021802616200"})
        self.assertEqual(answers[1], {"value": value, "consumed": 7})
        self.assertEqual(answers[2], {"hex": "0400017ff800000000000000"})
        self.assertIn("Attempt to interpret value 2", answers[3]["error"])
        for a in answers[4:]:
            self.assertEqual(list(a), ["error"])

    def test_malformed_requests_are_answered(self):
        value = S((1, I("i32", 0)))
        requests = [
            [], {"op": "encode"}, {"op": ["x"], "protocol": "compact"},
            {"op": "encode", "protocol": ["compact"], "value": value},
            {"op": "decode", "protocol": "binary", "hex": 5},
            {"op": "encode", "protocol": "binary", "value": S((1, I(["t"], 0)))},
            {"op": "encode", "protocol": "compact",
             "value": S((1, {"t": "list", "elem": {}, "v": []}))},
            {"op": "encode", "protocol": "compact",
             "value": {"t": "struct", "fields": [{"id": 1.0, "v": I("i32", 0)}]}},
            {"op": "encode", "protocol": "compact",
             "value": S((1, M("i32", "i32", [I("i32", 0)])))},
        ]
        for request in requests:
            with self.subTest(request=request):
                self.assertEqual(list(codec.answer(request)), ["error"])


if __name__ == "__main__":
    unittest.main()
