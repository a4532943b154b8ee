#!/usr/bin/env python3
"""Slow, plain reference of the RPC runtime's JSON text machinery and of the
SimpleJSON protocol built on it (standard library only).

Values use the shapes of codec.py, with three additions:
  {"t":"binary","v":"<hex>"}  bytes carried as base64 text; a "string" is a
      JSON string of its bytes (both are wire type string elsewhere);
  every struct field carries its JSON key: {"id":1,"name":"a","v":<value>};
  "elem", "key" and "val" of a schema may be a schema object (below).

Protocols of the line protocol (codec.py's `serve` hands them here):
  "simplejson"  the top-level value is a struct, written as a JSON object
      keyed by field names;
  "json"        one value of any type at the top level (scalars through the
      text machinery, containers and structs through the same operations);
      "key": true in a request writes or reads it in object-key form (the
      form of a map key: integers, booleans and finite numbers quoted);
  "base64"      the padded base64 text of a binary value:
      encode {"t":"binary","v":hex} -> hex of the text; decode hex of a text
      -> {"value":{"t":"binary",...},"consumed":n}.

What the text does not carry, so what decode must be told: field ids and
types (only names are written), element, key and value types, integer
widths, float against double, string against binary, list against set, map
against struct (both are objects), the sign of a NaN (written "NaN" either
way) and sizes. A decode request therefore takes a "schema" shaped like the
value without its data:
  scalar {"t":"i32"};  struct {"t":"struct","fields":[{"id":1,"name":"a",
  "v":<schema>}, ...]};  list/set {"t":"list","elem":<name or schema>};
  map {"t":"map","key":<name or schema>,"val":<name or schema>}.
A bare "struct" as a name is a struct without known fields. A value whose
containers hold scalars is its own schema (its data is ignored).
"simplejson" without a schema reads a struct without known fields: every
member is checked and skipped, so the answer is the empty struct and the
count of bytes the object takes. "json" requires a schema.

Decoding follows the runtime's reader: whitespace before every token, fields
in any order, a member whose value is null counts as absent, unknown names
are skipped whole, a repeated name keeps its last value; decoded fields are
listed in schema order; container entries are kept as read (no dedupe).
Error texts are the runtime's; a raw input byte inside one is mapped with
surrogateescape.

Choices where the runtime's rules are silent or unsound:
  - base64 reading refuses a character outside the alphabet (after dropping
    trailing "=") and a text whose length leaves one lone character, where
    the plain rule would decode garbage or drop the character;
  - a number text that rounds past the largest finite value of its type
    reads as an infinity of its sign, one that underflows as a zero of its
    sign (the core library's text-to-floating conversion takes an
    out-of-range result as the rounded value);
  - in key form a float or double also reads the writer's own spellings
    NaN, -NaN, Infinity and -Infinity (so such keys read back);
  - the C-style escape of error texts writes \\n, \\t, \\r, \\" and \\\\ with
    letters, other bytes below 0x20 and from 0x7F as three octal digits.
"""

import fractions
import json
import math
import re
import struct
import sys

import codec
from codec import CodecError, MAX_DEPTH, ERR_DEPTH, ERR_UNDERFLOW

WS = b" \t\n\r"
C_SPACE = " \t\n\v\f\r"  # what follows a converted number in key form
NUMERIC = b"0123456789+-.Ee"
OBJ, ARR = 0, 1

INT_NAMES = {"byte": "signed char", "i16": "short", "i32": "int",
             "i64": "long long"}
SCALARS = ("bool", "byte", "i16", "i32", "i64", "float", "double",
           "string", "binary")
CONTAINERS = ("list", "set", "map")

ESCAPE_OUT = {0x08: "b", 0x09: "t", 0x0A: "n", 0x0C: "f", 0x0D: "r"}
ESCAPE_IN = dict(zip(b'"\\/bfnrt', b'"\\/\x08\x0c\n\r\t'))

B64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
B64_VALUE = {c: i for i, c in enumerate(B64)}

SPECIAL_FLOATS = {b"NaN": math.nan, b"-NaN": -math.nan,
                  b"Infinity": math.inf, b"-Infinity": -math.inf}

# (significand bits, smallest normal exponent, largest exponent)
BINARY32 = (24, -126, 127)
BINARY64 = (53, -1022, 1023)
FORMAT_OF = {"float": BINARY32, "double": BINARY64}


# ---------------------------------------------------------------- errors

def raw(b):
    """One input byte as it appears inside an error text."""
    return chr(b) if b < 0x80 else chr(0xDC00 + b)


def c_escape(data):
    out = []
    for b in data:
        if b == 0x22:
            out.append('\\"')
        elif b == 0x5C:
            out.append("\\\\")
        elif b == 0x0A:
            out.append("\\n")
        elif b == 0x09:
            out.append("\\t")
        elif b == 0x0D:
            out.append("\\r")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return "".join(out)


def quote(data):
    return '"%s"' % c_escape(data)


def err_bool(text):
    return CodecError(quote(text) + " is not a valid bool")


def err_integral(text, type_name):
    return CodecError(quote(text) + " is not a valid " + type_name)


def err_floating(text):
    return CodecError(quote(text) + " is not a valid float/double")


def err_any(text):
    return CodecError(quote(text) + " is not valid JSON")


def err_field_start(b):
    return CodecError(quote(bytes([b])) + " is not a valid start to a JSON field")


def err_unexpected(read, expected):
    return CodecError("expected '%s' (hex %s), read '%s' (hex %s)" % (
        raw(expected), format(expected, "#02x"), raw(read), format(read, "#02x")))


def err_hex(b):
    return CodecError("Expected hex val ([0-9a-f]); got '%s'." % c_escape([b]))


def err_escape(b):
    return CodecError("Expected control char, got '%s'." % c_escape([b]))


def err_trailing(unit):
    return CodecError("expected utf16 trailing surrogate, got '%04x'." % unit)


def err_code_unit(unit):
    return CodecError("expected utf16 code unit, got '%04x'." % unit)


ERR_B64_LONE = "a base64 text cannot end in a single character"


def err_b64_char(c):
    return CodecError(quote(bytes([c])) + " is not a base64 character")


# ---------------------------------------------------------------- base64

def b64_unpadded(data):
    out = bytearray()
    for i in range(0, len(data), 3):
        group = data[i:i + 3]
        n = int.from_bytes(group + b"\0" * (3 - len(group)), "big")
        chars = [B64[(n >> s) & 63] for s in (18, 12, 6, 0)]
        out += bytes(chars[:len(group) + 1])
    return bytes(out)


def base64_encode(data):
    """Padded standard base64 of `data`."""
    text = b64_unpadded(bytes(data))
    return text + b"=" * (-len(text) % 4)


def base64_decode(text):
    """Bytes of base64 `text`; any number of trailing "=" is dropped."""
    text = bytes(text).rstrip(b"=")
    for c in text:
        if c not in B64_VALUE:
            raise err_b64_char(c)
    if len(text) % 4 == 1:
        raise CodecError(ERR_B64_LONE)
    out = bytearray()
    for i in range(0, len(text), 4):
        group = text[i:i + 4]
        n = 0
        for c in group:
            n = (n << 6) | B64_VALUE[c]
        bits = 6 * len(group)
        count = bits // 8
        n >>= bits - 8 * count
        out += n.to_bytes(count, "big")
    return bytes(out)


# ---------------------------------------------------------------- numbers

def floor_log10(x):
    """Largest e with 10**e <= x, for a positive Fraction x."""
    e = len(str(x.numerator)) - len(str(x.denominator))
    while fractions.Fraction(10) ** e > x:
        e -= 1
    while fractions.Fraction(10) ** (e + 1) <= x:
        e += 1
    return e


def round_binary(x, fmt):
    """x (a non-negative Fraction) rounded to nearest, ties to even, in the
    binary format fmt; None when it rounds past the largest finite value."""
    bits, emin, emax = fmt
    if x == 0:
        return fractions.Fraction(0)
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if fractions.Fraction(2) ** e > x:
        e -= 1
    q = max(e, emin) - (bits - 1)
    m = round(x / fractions.Fraction(2) ** q)  # Fraction rounds half to even
    y = m * fractions.Fraction(2) ** q
    if y >= fractions.Fraction(2) ** (emax + 1):
        return None
    return y


DECIMAL = re.compile(rb"([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?\Z")


def decimal_to_binary(text, fmt):
    """(negative, magnitude rounded to fmt: a Fraction, or math.inf past
    the largest finite value) of a decimal text, or None when the text is
    no decimal number."""
    m = DECIMAL.match(text)
    if not m or not (m.group(2) or m.group(3)):
        return None
    digits = (m.group(2) + (m.group(3) or b"")).lstrip(b"0")
    exp = int(m.group(4) or 0) - len(m.group(3) or b"")
    negative = m.group(1) == b"-"
    if not digits:
        return negative, fractions.Fraction(0)
    magnitude = len(digits) + exp
    if magnitude > 400:
        return negative, math.inf
    if magnitude < -400:
        return negative, fractions.Fraction(0)
    y = round_binary(fractions.Fraction(int(digits)) *
                     fractions.Fraction(10) ** exp, fmt)
    if y is None:
        return negative, math.inf
    return negative, y


def signed_float(negative, y):
    x = float(y)
    return -x if negative else x


def shortest_digits(x, fmt):
    """(digits, e): the fewest decimal digits d1 d2 ... that read back as
    the Fraction x in fmt, closest to x among those, with x ~ d1.d2... * 10**e."""
    e10 = floor_log10(x)
    for p in range(1, 40):
        scale = fractions.Fraction(10) ** (p - 1 - e10)
        t = x * scale
        lo = math.floor(t)
        good = [c for c in ((lo,) if t == lo else (lo, lo + 1))
                if round_binary(fractions.Fraction(c) / scale, fmt) == x]
        if good:
            # The closest; at a tie the even last digit.
            c = min(good, key=lambda c: (abs(c - t), c % 2))
            text = str(c)
            e = e10 + len(text) - p
            return text.rstrip("0"), e
    raise AssertionError("no shortest form")


def shortest_text(x, name):
    """The writer's text of a finite float or double value x."""
    fmt = FORMAT_OF[name]
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0"
    d, e = shortest_digits(fractions.Fraction(abs(x)), fmt)
    if -6 <= e < 21:
        if e < 0:
            body = "0." + "0" * (-e - 1) + d
        elif len(d) <= e + 1:
            body = d + "0" * (e + 1 - len(d))
        else:
            body = d[:e + 1] + "." + d[e + 1:]
    else:
        body = d[0] + ("." + d[1:] if len(d) > 1 else "") + "E" + str(e)
    return sign + body


def to_float32(x):
    try:
        return struct.unpack(">f", struct.pack(">f", x))[0]
    except OverflowError:
        raise CodecError("float value out of range") from None


# ---------------------------------------------------------------- schemas

def name_bytes(name):
    try:
        return name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raise CodecError("field name %r is not text" % (name,)) from None


def schema_of(s):
    """Normalise a schema: a type name, or a tuple (name, detail)."""
    if isinstance(s, str):
        if s in SCALARS:
            return (s, None)
        if s == "struct":
            return ("struct", ())
        raise CodecError("type %r needs a schema object" % (s,))
    if not isinstance(s, dict) or not isinstance(s.get("t"), str):
        raise CodecError("a schema must be a type name or an object with "
                         "a \"t\" member")
    name = s["t"]
    if name in SCALARS:
        return (name, None)
    if name == "struct":
        fields = s.get("fields", [])
        if not isinstance(fields, list):
            raise CodecError("struct fields must be an array")
        out, names = [], set()
        for f in fields:
            if not isinstance(f, dict):
                raise CodecError("a schema field must be an object")
            fid, fname = f.get("id"), f.get("name")
            if isinstance(fid, bool) or not isinstance(fid, int) or \
                    not -(1 << 15) <= fid < (1 << 15):
                raise CodecError("a schema field needs a 16-bit id")
            if not isinstance(fname, str):
                raise CodecError("a schema field needs a name")
            key = name_bytes(fname)
            if key in names:
                raise CodecError("field name %r appears twice" % fname)
            names.add(key)
            out.append((fid, fname, key, schema_of(f.get("v"))))
        return ("struct", tuple(out))
    if name in ("list", "set"):
        return (name, schema_of(s.get("elem")))
    if name == "map":
        return (name, (schema_of(s.get("key")), schema_of(s.get("val"))))
    raise CodecError("unknown type %r" % (name,))


# ---------------------------------------------------------------- writer

def name_of(x):
    if isinstance(x, dict):
        x = x.get("t")
    if not isinstance(x, str) or x not in SCALARS + CONTAINERS + ("struct",):
        raise CodecError("unknown element type %r" % (x,))
    return x


class Writer:
    def __init__(self):
        self.out = bytearray()
        self.depth = codec.Depth()
        self.contexts = []

    def context(self):
        if not self.contexts:
            return
        top = self.contexts[-1]
        c = top[1]
        top[1] += 1
        if top[0] == ARR:
            if c > 0:
                self.out += b","
        elif c % 2 == 1:
            self.out += b":"
        elif c > 0:
            self.out += b","

    def in_key(self):
        return bool(self.contexts) and self.contexts[-1][0] == OBJ and \
            self.contexts[-1][1] % 2 == 1

    def string(self, data):
        self.out += b'"'
        for b in data:
            if b == 0x22:
                self.out += b'\\"'
            elif b == 0x5C:
                self.out += b"\\\\"
            elif b < 0x20:
                letter = ESCAPE_OUT.get(b)
                self.out += (b"\\" + letter.encode()) if letter else \
                    b"\\u00%02x" % b
            else:
                self.out.append(b)
        self.out += b'"'

    def plain(self, text):
        """A number or keyword, quoted in key position."""
        text = text.encode()
        self.out += b'"' + text + b'"' if self.in_key() else text

    def begin(self, kind, opener):
        self.depth.descend()
        self.context()
        self.contexts.append([kind, 0])
        self.out += opener

    def end(self):
        kind, _ = self.contexts.pop()
        self.out += b"}" if kind == OBJ else b"]"
        self.depth.ascend()

    def value(self, item):
        name = codec.check_value(item)
        if name == "struct":
            self.begin(OBJ, b"{")
            for f in codec.fields_of(item):
                fname = f.get("name")
                if not isinstance(fname, str):
                    raise CodecError("field %d needs a name to be written as "
                                     "JSON" % f["id"])
                self.context()
                self.string(name_bytes(fname))
                self.value(f["v"])
            self.end()
        elif name in ("list", "set"):
            elem = name_of(item.get("elem"))
            items = codec.items_of(item)
            self.begin(ARR, b"[")
            for x in items:
                codec.check_elem(x, elem)
                self.value(x)
            self.end()
        elif name == "map":
            key, val = name_of(item.get("key")), name_of(item.get("val"))
            pairs = codec.map_pairs(item)
            self.begin(OBJ, b"{")
            for k, v in pairs:
                codec.check_elem(k, key)
                self.value(k)
                codec.check_elem(v, val)
                self.value(v)
            self.end()
        else:
            self.context()
            self.scalar(name, item)

    def scalar(self, name, item):
        if name == "bool":
            self.plain("true" if codec.bool_of(item) else "false")
        elif name in INT_NAMES:
            self.plain(str(codec.int_of(item, name)))
        elif name in FORMAT_OF:
            x = codec.float_of(item, name)
            if name == "float":
                x = to_float32(x)
            if math.isnan(x):
                self.out += b'"NaN"'
            elif math.isinf(x):
                self.out += b'"Infinity"' if x > 0 else b'"-Infinity"'
            else:
                self.plain(shortest_text(x, name))
        elif name == "string":
            self.string(codec.bytes_of(item))
        elif name == "binary":
            self.out += b'"' + b64_unpadded(codec.bytes_of(item)) + b'"'
        else:
            raise CodecError("cannot encode a value of type %r" % (name,))


# ---------------------------------------------------------------- reader

class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0
        self.depth = codec.Depth()
        self.contexts = []
        self.key_position = False
        self.separator_consumed = False

    # -- bytes
    def next(self):
        if self.pos >= len(self.data):
            raise CodecError(ERR_UNDERFLOW)
        b = self.data[self.pos]
        self.pos += 1
        return b

    def skip_ws(self):
        while self.pos < len(self.data) and self.data[self.pos] in WS:
            self.pos += 1

    def peek(self):
        """The next byte after whitespace, not consumed; None at the end."""
        self.skip_ws()
        return self.data[self.pos] if self.pos < len(self.data) else None

    def ensure(self, expected):
        self.skip_ws()
        b = self.next()
        if b != expected:
            raise err_unexpected(b, expected)

    def run(self, allowed):
        self.skip_ws()
        start = self.pos
        while self.pos < len(self.data) and self.data[self.pos] in allowed:
            self.pos += 1
        return self.data[start:self.pos]

    def keyword(self):
        return self.run(b"abcdefghijklmnopqrstuvwxyz")

    # -- contexts
    def consume_context(self):
        if self.separator_consumed:
            self.separator_consumed = False
            return
        self.key_position = False
        if not self.contexts:
            return
        top = self.contexts[-1]
        c = top[1]
        top[1] += 1
        if top[0] == ARR:
            if c > 0:
                self.ensure(ord(","))
        elif c % 2 == 1:
            self.ensure(ord(":"))
        else:
            if c > 0:
                self.ensure(ord(","))
            self.key_position = True

    def begin(self, kind, opener):
        self.depth.descend()
        self.consume_context()
        self.contexts.append([kind, 0])
        self.ensure(opener)

    def end(self):
        kind, _ = self.contexts.pop()
        self.ensure(ord("}") if kind == OBJ else ord("]"))
        self.depth.ascend()

    def more(self, closer):
        return self.peek() != closer

    # -- strings
    def hex4(self):
        unit = 0
        for _ in range(4):
            b = self.next()
            if b not in b"0123456789abcdefABCDEF":
                raise err_hex(b)
            unit = unit * 16 + int(chr(b), 16)
        return unit

    def string(self):
        self.ensure(0x22)
        out = bytearray()
        while True:
            b = self.next()
            if b == 0x22:
                return bytes(out)
            if b != 0x5C:
                out.append(b)
                continue
            e = self.next()
            if e == ord("u"):
                u = self.hex4()
                if 0xD800 <= u <= 0xDBFF:
                    for want in b"\\u":
                        got = self.next()
                        if got != want:
                            raise err_unexpected(got, want)
                    u2 = self.hex4()
                    if not 0xDC00 <= u2 <= 0xDFFF:
                        raise err_trailing(u2)
                    cp = ((u - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000
                    out += chr(cp).encode("utf-8")
                elif 0xDC00 <= u <= 0xDFFF:
                    raise err_code_unit(u)
                else:
                    out += chr(u).encode("utf-8")
            elif e in ESCAPE_IN:
                out.append(ESCAPE_IN[e])
            else:
                raise err_escape(e)

    # -- scalars in value form
    def bool_value(self):
        text = self.keyword()
        if text == b"true":
            return True
        if text == b"false":
            return False
        raise err_bool(text)

    def float_value(self, name):
        if self.peek() == 0x22:
            text = self.string()
            if text not in SPECIAL_FLOATS:
                raise err_floating(text)
            return SPECIAL_FLOATS[text]
        text = self.run(NUMERIC)
        got = decimal_to_binary(text, FORMAT_OF[name])
        if got is None:
            raise err_floating(text)
        return signed_float(*got)

    # -- conversions in key form
    @staticmethod
    def cast_int(text, name):
        s = text.decode("latin-1").lstrip(C_SPACE)
        m = re.match(r"[+-]?[0-9]+", s)
        if m and all(ch in C_SPACE for ch in s[m.end():]):
            v = int(m.group(0))
            lo, hi = codec.INT_RANGE[name]
            if lo <= v <= hi:
                return v
        raise err_integral(text, INT_NAMES[name])

    @staticmethod
    def cast_float(text, name):
        s = text.lstrip(C_SPACE.encode())
        body = s.rstrip(C_SPACE.encode())
        if body in SPECIAL_FLOATS:
            return SPECIAL_FLOATS[body]
        got = decimal_to_binary(body, FORMAT_OF[name])
        if got is None or not body:
            raise err_integral(text, name)
        return signed_float(*got)

    def scalar(self, name):
        self.consume_context()
        key = self.key_position
        if name == "bool":
            if key:
                text = self.string()
                if text not in (b"true", b"false"):
                    raise err_bool(text)
                return text == b"true"
            return self.bool_value()
        if name in INT_NAMES:
            text = self.string() if key else self.run(NUMERIC)
            return self.cast_int(text, name)
        if name in FORMAT_OF:
            if key:
                return self.cast_float(self.string(), name)
            return self.float_value(name)
        if name == "string":
            return self.string()
        if name == "binary":
            return base64_decode(self.string())
        raise AssertionError(name)

    # -- values by schema
    def value(self, schema):
        name, detail = schema
        if name == "struct":
            return self.struct(detail)
        if name in ("list", "set"):
            self.begin(ARR, ord("["))
            items = []
            while self.more(ord("]")):
                items.append(self.value(detail))
            self.end()
            return {"t": name, "elem": detail[0], "v": items}
        if name == "map":
            key, val = detail
            self.begin(OBJ, ord("{"))
            pairs = []
            while self.more(ord("}")):
                k = self.value(key)
                pairs.append([k, self.value(val)])
            self.end()
            return {"t": "map", "key": key[0], "val": val[0], "v": pairs}
        x = self.scalar(name)
        if name in ("string", "binary"):
            return {"t": name, "v": x.hex()}
        if name in FORMAT_OF:
            return codec.float_value(name, x)
        return {"t": name, "v": x}

    def field_begin(self):
        """The key of the next present member, or None at the object's end."""
        while True:
            if not self.more(ord("}")):
                return None
            self.consume_context()
            name = self.string()
            self.consume_context()
            self.separator_consumed = True
            if self.peek() != ord("n"):
                return name
            self.separator_consumed = False
            word = self.keyword()
            if word != b"null":
                raise err_any(word)

    def struct(self, fields):
        table = {key: (i, s) for i, (_, _, key, s) in enumerate(fields)}
        self.begin(OBJ, ord("{"))
        got = {}
        while True:
            key = self.field_begin()
            if key is None:
                break
            entry = table.get(key)
            if entry is None:
                self.skip(0)
            else:
                got[entry[0]] = self.value(entry[1])
        self.end()
        return {"t": "struct", "fields": [
            {"id": fid, "name": fname, "v": got[i]}
            for i, (fid, fname, _, _) in enumerate(fields) if i in got]}

    def skip(self, depth):
        if depth >= MAX_DEPTH:
            raise CodecError(ERR_DEPTH)
        self.consume_context()
        b = self.peek()
        if b is None:
            raise err_field_start(0)
        if b == 0x22:
            self.string()
        elif b in b"+-0123456789":
            self.float_value("double")
        elif b in b"tf":
            self.bool_value()
        elif b == ord("n"):
            word = self.keyword()
            if word != b"null":
                raise err_any(word)
        elif b == ord("["):
            self.depth.descend()
            self.contexts.append([ARR, 0])
            self.ensure(ord("["))
            while self.more(ord("]")):
                self.skip(depth + 1)
            self.end()
        elif b == ord("{"):
            self.depth.descend()
            self.contexts.append([OBJ, 0])
            self.ensure(ord("{"))
            while self.more(ord("}")):
                self.skip(depth + 1)
                self.skip(depth + 1)
            self.end()
        else:
            raise err_field_start(b)


# ---------------------------------------------------------------- entry

def encode(protocol, value, key=False):
    """Text bytes of `value` in `protocol`."""
    if protocol == "base64":
        if codec.check_value(value) != "binary":
            raise CodecError("base64 encodes a binary value")
        return base64_encode(codec.bytes_of(value))
    writer = Writer()
    if protocol == "simplejson":
        if codec.check_value(value) != "struct":
            raise CodecError("the top-level value must be a struct")
    elif protocol != "json":
        raise CodecError("unknown protocol %r" % (protocol,))
    if key:
        writer.contexts.append([OBJ, 0])
    writer.value(value)
    return bytes(writer.out)


def decode(protocol, data, schema=None, key=False):
    """Read one value from the start of `data`; returns (value, consumed)."""
    if protocol == "base64":
        return {"t": "binary", "v": base64_decode(data).hex()}, len(data)
    if protocol == "simplejson":
        s = ("struct", ()) if schema is None else schema_of(schema)
        if s[0] != "struct":
            raise CodecError("the top-level value must be a struct")
    elif protocol == "json":
        if schema is None:
            raise CodecError("json decode needs a schema")
        s = schema_of(schema)
    else:
        raise CodecError("unknown protocol %r" % (protocol,))
    reader = Reader(data)
    if key:
        reader.contexts.append([OBJ, 0])
    value = reader.value(s)
    return value, reader.pos


def answer(request):
    try:
        protocol = request.get("protocol")
        key = request.get("key", False)
        if not isinstance(key, bool):
            raise CodecError("key must be true or false")
        op = request.get("op")
        if op == "encode":
            return {"hex": encode(protocol, request.get("value"), key).hex()}
        if op == "decode":
            text = request.get("hex")
            if not isinstance(text, str):
                raise CodecError("hex must be a string")
            try:
                data = bytes.fromhex(text)
            except ValueError:
                raise CodecError("hex is not valid hex") from None
            value, consumed = decode(protocol, data, request.get("schema"),
                                     key)
            return {"value": value, "consumed": consumed}
        raise CodecError("unknown op %r" % (op,))
    except CodecError as e:
        return {"error": str(e)}


if __name__ == "__main__":
    sys.stderr.write("served through codec.py serve\n")
    sys.exit(2)
