"""Tests of the reference JSON and SimpleJSON codec: documented texts and
texts worked out by hand from the writing and reading rules, every error
text, the nesting allowance, base64, and round trips of random values."""

import decimal
import json
import math
import os
import random
import struct
import subprocess
import sys
import unittest

import codec
import json_codec as jc
from json_codec import CodecError

HERE = os.path.dirname(os.path.abspath(__file__))


def I(t, v):
    return {"t": t, "v": v}


def H(text):
    """A string or binary payload as the hex of its UTF-8 bytes."""
    return text.encode().hex()


def F(*fields):
    """A struct from (id, name, value) triples."""
    return {"t": "struct",
            "fields": [{"id": i, "name": n, "v": v} for i, n, v in fields]}


def L(elem, *items, t="list"):
    return {"t": t, "elem": elem, "v": list(items)}


def M(key, val, *pairs):
    return {"t": "map", "key": key, "val": val, "v": [list(p) for p in pairs]}


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def enc(value, protocol="json", key=False):
    return jc.encode(protocol, value, key).decode("latin-1")


def dec(text, schema, protocol="json", key=False):
    if isinstance(text, str):
        text = text.encode("latin-1")
    return jc.decode(protocol, text, schema, key)


def error_of(fn, *args):
    try:
        fn(*args)
    except CodecError as e:
        return str(e)
    return None


AB = F((1, "a", I("i32", 5)), (2, "b", I("string", H("x"))))
AB_SCHEMA = {"t": "struct", "fields": [
    {"id": 1, "name": "a", "v": {"t": "i32"}},
    {"id": 2, "name": "b", "v": {"t": "string"}}]}

# (value, text): encode(value) == text and decode(text, value as its own
# schema) == value, consuming the whole text.
VECTORS = [
    # Documented texts.
    (I("string", "6101" "5c" "2f" "0a"), '"a\\u0001\\\\/\\n"'),
    (I("string", H('"')), '"\\""'),
    (M("i32", "bool", (I("i32", 1), I("bool", True))), '{"1":true}'),
    (L("i32", I("i32", 1), I("i32", 2)), "[1,2]"),
    (I("double", 1.0), "1"),
    (I("double", 0.5), "0.5"),
    (I("double", 1e-7), "1E-7"),
    (I("double", 1e21), "1E21"),
    (I("double", 1e-6), "0.000001"),
    (I("double", 1e20), "100000000000000000000"),
    (I("double", "inf"), '"Infinity"'),
    (I("double", "-inf"), '"-Infinity"'),
    (I("double", "nan"), '"NaN"'),
    (I("binary", "ffee"), '"/+4"'),
    (AB, '{"a":5,"b":"x"}'),
    (F(), "{}"),
    (L("struct", F(), F()), "[{},{}]"),
    (M("i32", "bool", (I("i32", 7), I("bool", False))), '{"7":false}'),

    # Worked out by hand.
    # The remaining control bytes: 08 09 0C 0D take letters, 00 0B 1F the
    # six-character form in lower case; 7F, C3 A9 and / are copied.
    (I("string", "08090c0d000b1f7fc3a92f"),
     '"\\b\\t\\f\\r\\u0000\\u000b\\u001f\x7f\xc3\xa9/"'),
    (I("string", ""), '""'),
    (I("bool", False), "false"),
    (I("i64", -(1 << 63)), "-9223372036854775808"),
    (I("i64", (1 << 63) - 1), "9223372036854775807"),
    (I("byte", -128), "-128"),
    (I("i16", 0), "0"),
    # Shortest round-trip digits; decimal exponent 300 is past 20, so
    # exponent form with no "+" in the exponent.
    (I("double", 1.5e300), "1.5E300"),
    (I("double", 5e-324), "5E-324"),
    (I("double", 1.7976931348623157e308), "1.7976931348623157E308"),
    (I("double", -0.0), "-0"),
    (I("double", 0.1), "0.1"),
    # 1.234e-6 has decimal exponent -6: still plain decimal; 1.5e21 is 21.
    (I("double", 1.234e-6), "0.000001234"),
    (I("double", -1.5e21), "-1.5E21"),
    (I("double", 123456.789), "123456.789"),
    # As a float, 0.1 is 13421773 * 2^-27 = 0.100000001490116...; "0.1"
    # already rounds back to it in 32 bits, so one digit is enough.
    (I("float", struct.unpack(">f", struct.pack(">f", 0.1))[0]), "0.1"),
    # The largest float 16777215 * 2^104 = 3.40282346638...E38: eight
    # digits "34028235" round back to it, seven do not.
    (I("float", 3.4028234663852886e38), "3.4028235E38"),
    # The smallest subnormal 2^-149 = 1.4013E-45 lies within half a unit
    # of 1E-45.
    (I("float", 2.0 ** -149), "1E-45"),
    # 1e10 = 9765625 * 2^10 with 9765625 < 2^24: exact in a float.
    (I("float", 1e10), "10000000000"),
    (I("float", "nan"), '"NaN"'),
    # base64 of 3n bytes has no tail; of 3n + 1 two characters, of 3n + 2
    # three: "f" = 0x66 -> 011001 10(0000) -> Z g.
    (I("binary", ""), '""'),
    (I("binary", H("f")), '"Zg"'),
    (I("binary", H("fo")), '"Zm8"'),
    (I("binary", H("foo")), '"Zm9v"'),
    (I("binary", H("foobar")), '"Zm9vYmFy"'),
    (L("list", L("i32", I("i32", 1)), L("i32")), "[[1],[]]"),
    (L("string", I("string", H("a")), I("string", H("b")), t="set"),
     '["a","b"]'),
    # Map keys: integers, booleans and finite numbers quoted; NaN is quoted
    # anyway; strings and binaries are strings.
    (M("bool", "i64", (I("bool", True), I("i64", -1))), '{"true":-1}'),
    (M("double", "byte", (I("double", 1.5), I("byte", 1)),
       (I("double", "nan"), I("byte", 2))), '{"1.5":1,"NaN":2}'),
    (M("i64", "i16", (I("i64", -(1 << 63)), I("i16", 3))),
     '{"-9223372036854775808":3}'),
    (M("string", "binary", (I("string", H("k")), I("binary", "ff")),
       (I("string", H("")), I("binary", ""))), '{"k":"/w","":""}'),
    (M("binary", "float", (I("binary", "ffee"), I("float", -2.5))),
     '{"/+4":-2.5}'),
    (F((1, "m", M("i32", "list", (I("i32", 2), L("i32", I("i32", 3))))),
       (9, "e", L("double"))), '{"m":{"2":[3]},"e":[]}'),
    # A negative zero key and the exponent form, both quoted as keys.
    (M("double", "bool", (I("double", -0.0), I("bool", True)),
       (I("double", 1e21), I("bool", False)),
       (I("double", "-inf"), I("bool", True))),
     '{"-0":true,"1E21":false,"-Infinity":true}'),
    # Field names are written as strings are.
    (F((1, 'q"\n', I("i32", 0))), '{"q\\"\\n":0}'),
]


def schema_for(value):
    """The schema of a value: the value with struct and container element
    shapes taken from it (elements of the first entry)."""
    t = value["t"]
    if t == "struct":
        return {"t": "struct", "fields": [
            {"id": f["id"], "name": f["name"], "v": schema_for(f["v"])}
            for f in value["fields"]]}
    if t in ("list", "set"):
        elem = value["elem"]
        if value["v"] and elem in ("struct", "list", "set", "map"):
            elem = schema_for(value["v"][0])
        elif elem in ("list", "set", "map"):
            elem = {"t": elem, "elem": "i32", "key": "i32", "val": "i32"}
        return {"t": t, "elem": elem}
    if t == "map":
        key, val = value["key"], value["val"]
        if value["v"]:
            key = schema_for(value["v"][0][0])
            val = schema_for(value["v"][0][1])
        return {"t": "map", "key": key, "val": val}
    return {"t": t}


class VectorTest(unittest.TestCase):
    def test_vectors(self):
        for value, text in VECTORS:
            with self.subTest(text=text):
                self.assertEqual(enc(value), text)
                got, consumed = dec(text, schema_for(value))
                self.assertEqual(got, value)
                self.assertEqual(consumed, len(text.encode("latin-1")))

    def test_struct_top_level(self):
        self.assertEqual(enc(AB, "simplejson"), '{"a":5,"b":"x"}')
        self.assertEqual(dec('{"a":5,"b":"x"}', AB_SCHEMA, "simplejson"),
                         (AB, 15))
        for value in (I("i32", 1), L("i32")):
            with self.subTest(value=value):
                self.assertIsNotNone(error_of(jc.encode, "simplejson", value))
        self.assertIsNotNone(error_of(dec, "[]", {"t": "list", "elem": "i32"},
                                      "simplejson"))

    def test_key_form(self):
        # In key position numbers and booleans are quoted both ways.
        cases = [
            (I("i32", 7), '"7"'), (I("bool", True), '"true"'),
            (I("double", 0.25), '"0.25"'), (I("double", "-inf"), '"-Infinity"'),
            (I("string", H("s")), '"s"'), (I("float", f32(1e-7)), '"1E-7"'),
        ]
        for value, text in cases:
            with self.subTest(text=text):
                self.assertEqual(enc(value, key=True), text)
                got, _ = dec(text, {"t": value["t"]}, key=True)
                self.assertEqual(got, value)
        # Whitespace around a quoted number is allowed.
        self.assertEqual(dec('" +7 \\t"', {"t": "i16"}, key=True)[0],
                         I("i16", 7))
        self.assertEqual(dec('"\\n-1.5e1 "', {"t": "double"}, key=True)[0],
                         I("double", -15.0))


# (text, schema, value, consumed): accepted input no writer produces.
S_I32 = {"t": "i32"}
READ_ONLY = [
    # Documented.
    ('"\\u00e9"', {"t": "string"}, I("string", "c3a9"), 8),
    ('"\\ud83d\\ude00"', {"t": "string"}, I("string", "f09f9880"), 14),
    ('"/+4="', {"t": "binary"}, I("binary", "ffee"), 6),
    ('{ "b" : "x" , "a" : 5 }', AB_SCHEMA, AB, 23),
    ('{"a":null,"b":"x"}', AB_SCHEMA, F((2, "b", I("string", H("x")))), 18),
    ('{"zzz":[1,{"q":[true,null]}],"a":5}', AB_SCHEMA,
     F((1, "a", I("i32", 5))), 35),
    # Worked out by hand.
    # All escape letters, a slash escape, upper-case hex, the surrogate pair
    # D800 DC00 = U+10000 = F0 90 80 80, U+FFFF = EF BF BF.
    ('"\\"\\\\\\/\\b\\f\\n\\r\\t"', {"t": "string"},
     I("string", "225c2f080c0a0d09"), 18),
    ('"\\uD800\\uDC00\\uFFFF\\u0041\\u0000"', {"t": "string"},
     I("string", "f0908080efbfbf4100"), 32),
    # Raw control and high bytes are taken as they are.
    ('"\x01\n\xff"', {"t": "string"}, I("string", "010aff"), 5),
    # Any number of trailing "=" is dropped.
    ('"Zg=="', {"t": "binary"}, I("binary", "66"), 6),
    ('"Zm8======"', {"t": "binary"}, I("binary", "666f"), 11),
    ('"\\u005a\\u0067"', {"t": "binary"}, I("binary", "66"), 14),
    # Numbers stop at the first byte outside the numeric set.
    ("5x", S_I32, I("i32", 5), 1),
    (" \t\r\n-0 ", S_I32, I("i32", 0), 6),
    ("+12", S_I32, I("i32", 12), 3),
    ("007", S_I32, I("i32", 7), 3),
    ("1E2", {"t": "double"}, I("double", 100.0), 3),
    (".5", {"t": "double"}, I("double", 0.5), 2),
    ("-0", {"t": "double"}, I("double", -0.0), 2),
    ('"-NaN"', {"t": "double"}, I("double", "nan"), 6),
    ('"Infinity"', {"t": "float"}, I("float", "inf"), 10),
    # 16777217 lies halfway between two floats: ties go to the even
    # significand, 16777216.  Past the largest double the value underflows
    # the other way: 1e-400 reads as 0.
    ("16777217", {"t": "float"}, I("float", 16777216.0), 8),
    ("16777219", {"t": "float"}, I("float", 16777220.0), 8),
    ("1e-400", {"t": "double"}, I("double", 0.0), 6),
    # The largest float plus half a unit, (2^25 - 1) * 2^103, is a tie that
    # goes to the even significand 2^24 * 2^104: past the range.  One less
    # reads as the largest float.
    ("340282356779733661637539395458142568447", {"t": "float"},
     I("float", 3.4028234663852886e38), 39),
    # Past the largest finite value the conversion's rounded result is an
    # infinity of the text's sign: 1e309 exceeds the largest double
    # (about 1.8e308), and the tie above rounds past the largest float.
    ("1e309", {"t": "double"}, I("double", "inf"), 5),
    ("-1e999", {"t": "double"}, I("double", "-inf"), 6),
    ("340282356779733661637539395458142568448", {"t": "float"},
     I("float", "inf"), 39),
    # The same in key form.
    ('{"1e999":1}', {"t": "map", "key": "double", "val": "i32"},
     M("double", "i32", (I("double", "inf"), I("i32", 1))), 11),
    # Bool keywords.
    ("true,", {"t": "bool"}, I("bool", True), 4),
    # A struct member that is a map; its keys in key form.
    ('{"m" : { "1" :true , "2":false} }',
     {"t": "struct", "fields": [{"id": 3, "name": "m",
                                  "v": {"t": "map", "key": "i16",
                                        "val": "bool"}}]},
     F((3, "m", M("i16", "bool", (I("i16", 1), I("bool", True)),
                  (I("i16", 2), I("bool", False))))), 33),
    # A repeated name keeps the last value; an escaped key is unescaped
    # before it is looked up; decoded fields come in schema order.
    ('{"b":"y","a":1,"\\u0061":2}', AB_SCHEMA,
     F((1, "a", I("i32", 2)), (2, "b", I("string", H("y")))), 26),
    # A null value of a known field and nulls in a row.
    ('{"a":null,"c":null,"b":null}', AB_SCHEMA, F(), 28),
    # Unknown members of every shape, with keys of any shape in skipped
    # objects, are skipped whole.
    ('{"x":{"k":-1.5E3,"n":null,"7":[[],{}]},"y":"\\"}","a":3,"z":false}',
     AB_SCHEMA, F((1, "a", I("i32", 3))), 65),
    # A key is unescaped before it is converted: \u0037 is 7.
    ('{"\\u0037":"\\u0037"}', {"t": "map", "key": "byte", "val": "string"},
     M("byte", "string", (I("byte", 7), I("string", "37"))), 19),
    # Trailing input is left unread.
    ('{}  {', AB_SCHEMA, F(), 2),
]


class ReadTest(unittest.TestCase):
    def test_read_only_inputs(self):
        for text, schema, value, consumed in READ_ONLY:
            with self.subTest(text=text):
                self.assertEqual(dec(text, schema), (value, consumed))

    def test_without_schema_every_member_is_skipped(self):
        text = ' {"a":5,"b":[1,{"c":"\\u00e9"}],"d":null} '
        self.assertEqual(dec(text, None, "simplejson"),
                         ({"t": "struct", "fields": []}, len(text) - 1))
        self.assertEqual(error_of(dec, '{"a":x}', None, "simplejson"),
                         '"x" is not a valid start to a JSON field')
        self.assertEqual(error_of(dec, "5", None, "json"),
                         "json decode needs a schema")

    def test_nan_signs(self):
        for text, sign in (('"NaN"', 1.0), ('"-NaN"', -1.0)):
            r = jc.Reader(text.encode())
            x = r.scalar("double")
            self.assertTrue(math.isnan(x))
            self.assertEqual(math.copysign(1.0, x), sign)


def unexpected(expected, read):
    return "expected '%s' (hex 0x%02x), read '%s' (hex 0x%02x)" % (
        expected, ord(expected), read, ord(read))


UNDERFLOW = codec.ERR_UNDERFLOW
S_BOOL, S_STR = {"t": "bool"}, {"t": "string"}
ERRORS = [
    # Documented.
    ('"\\ud83dx"', S_STR, unexpected("\\", "x")),
    ('"\\ude00"', S_STR, "expected utf16 code unit, got 'de00'."),
    ('"\\ud83d\\u0041"', S_STR,
     "expected utf16 trailing surrogate, got '0041'."),
    ('"\\q"', S_STR, "Expected control char, got 'q'."),
    ('"\\u12g4"', S_STR, "Expected hex val ([0-9a-f]); got 'g'."),
    ("tru", S_BOOL, '"tru" is not a valid bool'),
    ('"1"', S_I32, '"" is not a valid int'),
    ("128", {"t": "byte"}, '"128" is not a valid signed char'),
    ('"1.5"', {"t": "double"}, '"1.5" is not a valid float/double'),
    ('{"a":nul}', AB_SCHEMA, '"nul" is not valid JSON'),
    ('{"a":5,}', AB_SCHEMA, unexpected('"', "}")),
    ('{"x":x}', AB_SCHEMA, '"x" is not a valid start to a JSON field'),
    ('{7:false}', {"t": "map", "key": "i32", "val": "bool"},
     unexpected('"', "7")),
    ("", S_I32, '"" is not a valid int'),
    # Worked out by hand.
    ("1.0", S_I32, '"1.0" is not a valid int'),
    ("1e3", {"t": "i64"}, '"1e3" is not a valid long long'),
    ("32768", {"t": "i16"}, '"32768" is not a valid short'),
    ("2147483648", S_I32, '"2147483648" is not a valid int'),
    ("-9223372036854775809", {"t": "i64"},
     '"-9223372036854775809" is not a valid long long'),
    ("--1", S_I32, '"--1" is not a valid int'),
    ("+", {"t": "double"}, '"+" is not a valid float/double'),
    ("1e", {"t": "float"}, '"1e" is not a valid float/double'),
    ("-Infinity", {"t": "double"}, '"-" is not a valid float/double'),
    ('"inf"', {"t": "double"}, '"inf" is not a valid float/double'),
    ("1", S_BOOL, '"" is not a valid bool'),
    ("True", S_BOOL, '"" is not a valid bool'),
    ("truex", S_BOOL, '"truex" is not a valid bool'),
    ('"true"', S_BOOL, '"" is not a valid bool'),
    ("5", S_STR, unexpected('"', "5")),
    # The quoted text of an error is C-escaped.
    ('{"a\\n\\"\x01":0}', {"t": "map", "key": "i16", "val": "i16"},
     '"a\\n\\"\\001" is not a valid short'),
    ('"\\u00"', S_STR, "Expected hex val ([0-9a-f]); got '\\\"'."),
    ('"\\\x01"', S_STR, "Expected control char, got '\\001'."),
    ('"\\udbff\\"', S_STR, unexpected("u", '"')),
    ('"\\udbff\\udbff"', S_STR,
     "expected utf16 trailing surrogate, got 'dbff'."),
    ('"\\udfff"', S_STR, "expected utf16 code unit, got 'dfff'."),
    # Missing separators and closers name both bytes.
    ('{"a" 5}', AB_SCHEMA, unexpected(":", "5")),
    ("[1 2]", {"t": "list", "elem": "i32"}, unexpected(",", "2")),
    ('{"1":true "2":false}', {"t": "map", "key": "i32", "val": "bool"},
     unexpected(",", '"')),
    ("[", {"t": "list", "elem": "i32"}, '"" is not a valid int'),
    ("[]", AB_SCHEMA, unexpected("{", "[")),
    ('{"x":[1,]}', AB_SCHEMA, '"]" is not a valid start to a JSON field'),
    ('{"x":{"k"}}', AB_SCHEMA, unexpected(":", "}")),
    ('{"x":nulls}', AB_SCHEMA, '"nulls" is not valid JSON'),
    ('{"x":[nil]}', AB_SCHEMA, '"nil" is not valid JSON'),
    ('{"x":[1.2.3]}', AB_SCHEMA, '"1.2.3" is not a valid float/double'),
    ('{"x":[tru]}', AB_SCHEMA, '"tru" is not a valid bool'),
    # At the end of a skipped value the start byte reads as 0.
    ('{"x":', AB_SCHEMA, '"\\000" is not a valid start to a JSON field'),
    ('{"x":[', AB_SCHEMA, '"\\000" is not a valid start to a JSON field'),
    # Key forms: a bare key where a quoted one is needed, and texts that do
    # not convert whole.
    ('{true:1}', {"t": "map", "key": "bool", "val": "i32"},
     unexpected('"', "t")),
    ('{"yes":1}', {"t": "map", "key": "bool", "val": "i32"},
     '"yes" is not a valid bool'),
    ('{"7x":1}', {"t": "map", "key": "i32", "val": "i32"},
     '"7x" is not a valid int'),
    ('{"":1}', {"t": "map", "key": "byte", "val": "i32"},
     '"" is not a valid signed char'),
    ('{"x":1}', {"t": "map", "key": "float", "val": "i32"},
     '"x" is not a valid float'),
    # base64 text with a character outside the alphabet, or a lone final
    # character, is refused.
    ('"Zg=a"', {"t": "binary"}, '"=" is not a base64 character'),
    ('"Z g"', {"t": "binary"}, '" " is not a base64 character'),
    ('"Zm9vY"', {"t": "binary"}, jc.ERR_B64_LONE),
    # Input that ends early is the cursor's underflow.
    ('"abc', S_STR, UNDERFLOW),
    ('"\\', S_STR, UNDERFLOW),
    ('"\\u00e', S_STR, UNDERFLOW),
    ('"\\ud83d', S_STR, UNDERFLOW),
    ('{"a":5', AB_SCHEMA, UNDERFLOW),
    ('{"a":5 ', AB_SCHEMA, UNDERFLOW),
    ('{', AB_SCHEMA, UNDERFLOW),
    ('{"a"', AB_SCHEMA, UNDERFLOW),
    ("", AB_SCHEMA, UNDERFLOW),
    ("[1", {"t": "list", "elem": "i32"}, UNDERFLOW),
]


class ErrorTest(unittest.TestCase):
    def test_malformed_input(self):
        for text, schema, message in ERRORS:
            with self.subTest(text=text):
                self.assertEqual(error_of(dec, text, schema), message)

    def test_raw_bytes_in_unexpected_character(self):
        # A byte from 0x80 appears as itself, mapped with surrogateescape.
        got = error_of(dec, b'{"a" \xe9', AB_SCHEMA)
        self.assertEqual(got, "expected ':' (hex 0x3a), read '\udce9' "
                              "(hex 0xe9)")

    def test_bad_values_are_refused_on_encode(self):
        cases = [
            {"t": "struct", "fields": [{"id": 1, "v": I("i32", 0)}]},
            F((1, "a", I("i32", 1 << 31))),
            F((1, "a", I("float", 1e39))),
            F((1, "a", I("binary", "f"))),
            F((1, "a", I("u64", 0))),
            F((1, "a", L("i32", I("i64", 0)))),
            F((1, "a", M("i32", "bool", (I("i32", 0), I("i32", 0))))),
            I("bool", 0),
            F((1, "\ud800", I("i32", 0))),
        ]
        for value in cases:
            with self.subTest(value=value):
                self.assertIsNotNone(error_of(jc.encode, "json", value))

    def test_bad_schemas_are_refused(self):
        cases = [
            None, "list", {"t": "u64"}, {"t": "list"},
            {"t": "map", "key": "i32"},
            {"t": "struct", "fields": [{"id": 1, "v": S_I32}]},
            {"t": "struct", "fields": [{"id": 1 << 15, "name": "a",
                                         "v": S_I32}]},
            {"t": "struct", "fields": [{"id": 1, "name": "a", "v": S_I32},
                                        {"id": 2, "name": "a", "v": S_I32}]},
        ]
        for schema in cases:
            with self.subTest(schema=schema):
                self.assertIsNotNone(error_of(dec, "{}", schema))


class Base64Test(unittest.TestCase):
    # RFC 4648 section 10, padded; and 0xFF 0xEE from the documentation.
    PADDED = [("", ""), ("66", "Zg=="), ("666f", "Zm8="), ("666f6f", "Zm9v"),
              ("666f6f62", "Zm9vYg=="), ("666f6f6261", "Zm9vYmE="),
              ("666f6f626172", "Zm9vYmFy"), ("ffee", "/+4="),
              # fb ff bf: 111110 111111 111110 111111 -> + / + /
              ("fbffbf", "+/+/")]

    def test_padded(self):
        for data, text in self.PADDED:
            with self.subTest(text=text):
                self.assertEqual(jc.base64_encode(bytes.fromhex(data)),
                                 text.encode())
                self.assertEqual(jc.base64_decode(text.encode()).hex(), data)
                self.assertEqual(jc.base64_decode(text.rstrip("=").encode())
                                 .hex(), data)

    def test_decode_edges(self):
        # Fewer than two characters: nothing; stray bits of the last
        # character are dropped ("Zh" is still 0x66).
        self.assertEqual(jc.base64_decode(b""), b"")
        self.assertEqual(jc.base64_decode(b"===="), b"")
        self.assertEqual(jc.base64_decode(b"Zh"), b"\x66")
        self.assertEqual(error_of(jc.base64_decode, b"Z"), jc.ERR_B64_LONE)
        self.assertEqual(error_of(jc.base64_decode, b"Zg\x80"),
                         '"\\200" is not a base64 character')

    def test_random_round_trip(self):
        rng = random.Random(106)
        for n in list(range(12)) + [rng.randrange(1000) for _ in range(20)]:
            data = bytes(rng.randrange(256) for _ in range(n))
            self.assertEqual(jc.base64_decode(jc.base64_encode(data)), data)
            self.assertEqual(len(jc.base64_encode(data)), (n + 2) // 3 * 4)


class NumberTextTest(unittest.TestCase):
    def test_doubles_match_shortest_repr(self):
        # repr gives the shortest round-trip digits of a double; rewrite it
        # to the writer's notation and compare.
        rng = random.Random(1)
        values = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 308)
                  for _ in range(400)] + [
            struct.unpack(">d", rng.randbytes(8))[0] for _ in range(400)]
        for x in values:
            if not math.isfinite(x) or x == 0:
                continue
            t = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
            digits = "".join(map(str, t.digits))
            e = len(digits) - 1 + t.exponent
            with self.subTest(x=x):
                d, e2 = jc.shortest_digits(jc.fractions.Fraction(abs(x)),
                                           jc.BINARY64)
                self.assertEqual((d, e2), (digits, e))
                self.assertEqual(float(jc.shortest_text(x, "double")), x)

    def test_floats_read_back(self):
        rng = random.Random(2)
        for _ in range(400):
            x = struct.unpack(">f", rng.randbytes(4))[0]
            if not math.isfinite(x):
                continue
            text = jc.shortest_text(x, "float")
            with self.subTest(x=x, text=text):
                got = jc.decimal_to_binary(text.encode(), jc.BINARY32)
                self.assertEqual(jc.signed_float(*got), x)
                # No correctly rounded shorter text reads back (through a
                # double, which is exact enough here).
                d, _ = jc.shortest_digits(jc.fractions.Fraction(abs(x)),
                                          jc.BINARY32) if x else ("0", 0)
                for p in range(1, len(d)):
                    self.assertNotEqual(f32(float("%.*e" % (p - 1, x))), x)


class DepthTest(unittest.TestCase):
    LIMIT = codec.MAX_DEPTH

    def test_decode_boundary(self):
        # The top struct is one level: LIMIT - 1 lists fit below it.
        inner = "i32"
        for _ in range(self.LIMIT - 1):
            inner = {"t": "list", "elem": inner}
        schema = {"t": "list", "elem": inner}

        def text(k):
            return '{"l":' + "[" * k + "]" * k + "}"

        def top(list_schema):
            return {"t": "struct", "fields": [{"id": 1, "name": "l",
                                                "v": list_schema}]}

        value, consumed = codec.run_deep(
            jc.decode, "simplejson", text(self.LIMIT - 1).encode(),
            top(inner))
        self.assertEqual(consumed, len(text(self.LIMIT - 1)))
        err = error_of(codec.run_deep, jc.decode, "simplejson",
                       text(self.LIMIT).encode(), top(schema))
        self.assertEqual(err, codec.ERR_DEPTH)

    def test_top_level_lists(self):
        # Without a struct around them LIMIT lists fit and one more fails.
        schema = "i32"
        for _ in range(self.LIMIT):
            schema = {"t": "list", "elem": schema}
        for k, message in ((self.LIMIT, None),
                           (self.LIMIT + 1, codec.ERR_DEPTH)):
            text = ("[" * k + "]" * k).encode()
            with self.subTest(k=k):
                self.assertEqual(error_of(codec.run_deep, jc.decode, "json",
                                          text, {"t": "list", "elem": schema}),
                                 message)

    def test_skip_boundary(self):
        # An unknown member nested LIMIT - 1 arrays deep is skipped; LIMIT
        # arrays exhaust the allowance (the top struct holds one level).
        for k, message in ((self.LIMIT - 1, None),
                           (self.LIMIT, codec.ERR_DEPTH)):
            text = ('{"x":' + "[" * k + "1" + "]" * k + "}").encode()
            with self.subTest(k=k):
                self.assertEqual(error_of(codec.run_deep, jc.decode,
                                          "simplejson", text, None), message)

    def test_encode_boundary(self):
        value = F()
        for _ in range(self.LIMIT - 1):
            value = F((1, "s", value))
        text = codec.run_deep(jc.encode, "simplejson", value)
        # Each outer level is {"s": and }; the innermost is {}.
        self.assertEqual(len(text), 6 * (self.LIMIT - 1) + 2)
        err = error_of(codec.run_deep, jc.encode, "simplejson",
                       F((1, "s", value)))
        self.assertEqual(err, codec.ERR_DEPTH)


SCALARS = ["bool", "byte", "i16", "i32", "i64", "double", "float",
           "string", "binary"]


def random_schema(rng, depth):
    t = rng.choice(SCALARS if depth > 2 else
                   SCALARS + ["struct", "struct", "list", "set", "map"])
    if t == "struct":
        ids = rng.sample(range(-3, 40), rng.randint(0, 4))
        return {"t": "struct", "fields": [
            {"id": i, "name": rng.choice(["f%d" % i, "\u00e9%d" % i]),
             "v": random_schema(rng, depth + 1)} for i in ids]}
    if t in ("list", "set"):
        return {"t": t, "elem": random_schema(rng, depth + 1)}
    if t == "map":
        return {"t": t, "key": random_schema(rng, depth + 1),
                "val": random_schema(rng, depth + 1)}
    return {"t": t}


def random_of(rng, schema):
    t = schema["t"]
    if t == "bool":
        return I(t, rng.random() < 0.5)
    if t in codec.INT_RANGE:
        lo, hi = codec.INT_RANGE[t]
        return I(t, rng.choice([lo, hi, 0, -1, rng.randint(lo, hi)]))
    if t == "double":
        return I(t, rng.choice([0.5, -2.25, 1e300, 5e-324, 1e-7, 1e21, -0.0,
                                rng.random(), "nan", "inf", "-inf"]))
    if t == "float":
        return I(t, rng.choice([0.5, -3.0, 2.0 ** -149, 1e10, "nan", "-inf",
                                f32(rng.random()), f32(rng.random() * 1e30)]))
    if t in ("string", "binary"):
        return I(t, bytes(rng.randrange(256) for _ in
                          range(rng.choice([0, 1, 2, 3, 40]))).hex())
    if t == "struct":
        return {"t": "struct", "fields": [
            {"id": f["id"], "name": f["name"], "v": random_of(rng, f["v"])}
            for f in schema["fields"] if rng.random() < 0.8]}
    n = rng.choice([0, 1, 3])
    if t in ("list", "set"):
        return {"t": t, "elem": schema["elem"]["t"],
                "v": [random_of(rng, schema["elem"]) for _ in range(n)]}
    return {"t": t, "key": schema["key"]["t"], "val": schema["val"]["t"],
            "v": [[random_of(rng, schema["key"]), random_of(rng, schema["val"])]
                  for _ in range(n)]}


def has_odd_keys(schema):
    """Whether some map key is a struct or container (not standard JSON)."""
    t = schema["t"]
    if t == "struct":
        return any(has_odd_keys(f["v"]) for f in schema["fields"])
    if t in ("list", "set"):
        return has_odd_keys(schema["elem"])
    if t == "map":
        return schema["key"]["t"] in ("struct", "list", "set", "map") or \
            has_odd_keys(schema["key"]) or has_odd_keys(schema["val"])
    return False


class RoundTripTest(unittest.TestCase):
    def test_random_values(self):
        # Struct and container map keys give text that is not standard JSON
        # ({{}:1}) but still reads back; everything else must parse as JSON.
        rng = random.Random(107)
        plain = 0
        for n in range(400):
            schema = random_schema(rng, 0)
            while schema["t"] != "struct":
                schema = random_schema(rng, 0)
            value = random_of(rng, schema)
            text = jc.encode("simplejson", value)
            with self.subTest(n=n, text=text):
                self.assertEqual(jc.decode("simplejson", text, schema),
                                 (value, len(text)))
                self.assertEqual(jc.decode("simplejson", text + b" x", None),
                                 ({"t": "struct", "fields": []}, len(text)))
                if not has_odd_keys(schema):
                    plain += 1
                    json.loads(text.decode("utf-8", "surrogateescape"))
        self.assertGreater(plain, 200)


class ServeTest(unittest.TestCase):
    def test_line_protocol(self):
        requests = [
            {"op": "encode", "protocol": "simplejson", "value": AB},
            {"op": "decode", "protocol": "simplejson",
             "hex": b'{"b":"x","a":5} '.hex(), "schema": AB_SCHEMA},
            {"op": "decode", "protocol": "simplejson",
             "hex": b'{"a":5}'.hex()},
            {"op": "encode", "protocol": "json", "value": I("i32", 7),
             "key": True},
            {"op": "decode", "protocol": "json", "hex": b"12".hex(),
             "schema": {"t": "byte"}},
            {"op": "encode", "protocol": "base64", "value": I("binary", "ffee")},
            {"op": "decode", "protocol": "base64", "hex": b"/+4=".hex()},
            {"op": "decode", "protocol": "simplejson",
             "hex": b'{"a":nul}'.hex(), "schema": AB_SCHEMA},
            {"op": "decode", "protocol": "json", "hex": "35"},
            {"op": "encode", "protocol": "json", "value": I("i32", 1),
             "key": 1},
            {"op": "decode", "protocol": "simplejson", "hex": "zz"},
            {"op": "encode", "protocol": "compact",
             "value": {"t": "struct", "fields": []}},
        ]
        lines = [json.dumps(r) for r in requests]
        out = subprocess.run([sys.executable, os.path.join(HERE, "codec.py"),
                              "serve"], input="\n".join(lines) + "\n",
                             capture_output=True, text=True, timeout=60,
                             check=True).stdout.splitlines()
        answers = [json.loads(line) for line in out]
        self.assertEqual(answers[:8], [
            {"hex": b'{"a":5,"b":"x"}'.hex()},
            {"value": AB, "consumed": 15},
            {"value": {"t": "struct", "fields": []}, "consumed": 7},
            {"hex": b'"7"'.hex()},
            {"value": I("byte", 12), "consumed": 2},
            {"hex": b"/+4=".hex()},
            {"value": I("binary", "ffee"), "consumed": 4},
            {"error": '"nul" is not valid JSON'},
        ])
        for a in answers[8:11]:
            self.assertEqual(list(a), ["error"])
        self.assertEqual(answers[11], {"hex": "00"})


if __name__ == "__main__":
    unittest.main()
