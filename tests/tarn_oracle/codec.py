#!/usr/bin/env python3
"""Slow, plain reference codec of the RPC runtime's Compact and Binary
struct encodings (standard library only).

Values are the JSON shapes of the differential line protocol:
  {"t":"i32","v":5}, {"t":"string","v":"<hex>"}, {"t":"double","v":"nan"},
  {"t":"struct","fields":[{"id":1,"v":<value>}, ...]},
  {"t":"list"|"set","elem":"<type>","v":[...]},
  {"t":"map","key":"<type>","val":"<type>","v":[[k, v], ...]}.

`python3 codec.py serve` answers one JSON request per stdin line with one
JSON answer per stdout line:
  {"op":"encode","protocol":"compact"|"binary","value":<struct>} -> {"hex":...}
  {"op":"decode","protocol":"compact"|"binary","hex":"..."}
      -> {"value":<struct>,"consumed":<n>}
and {"error":"<text>"} when a request fails. Requests for the protocols
"json", "simplejson" and "base64" are answered by json_codec.py.
"""

import json
import math
import struct
import sys
import threading

MAX_DEPTH = 12000  # nested struct/list/set/map levels open at once

# Texts of the runtime's own errors.
ERR_DEPTH = "RpcProtocolError: Exceeded depth limit"
ERR_NEGATIVE = "RpcProtocolError: Negative size"
ERR_TRUNCATED = ("Not enough bytes to read the entire message, "
                 "the data appears to be truncated")
ERR_UNDERFLOW = "underflow"
ERR_VARINT = "invalid varint read"


class CodecError(Exception):
    pass


def unknown_compact_code(code):
    return CodecError("don't know what type: %d" % code)


def invalid_type(code):
    return CodecError(
        "Encountered invalid field/element type (%d) during skipping" % code)


def bad_bool(byte):
    return CodecError("Attempt to interpret value %d as bool, "
                      "probably the data is corrupted" % byte)


# Wire type codes shared by both protocols (the Binary protocol writes them
# as they are).
WIRE = {
    "bool": 2, "byte": 3, "double": 4, "i16": 6, "i32": 8, "i64": 10,
    "string": 11, "struct": 12, "map": 13, "set": 14, "list": 15,
    "float": 19,
}
WIRE_NAME = {code: name for name, code in WIRE.items()}
# Wire types that exist but have no value shape here: void, u64, utf8,
# utf16, stream and the unassigned ones.

# Compact 4-bit codes. Bool is 1 when written in a container header; 2 also
# reads as bool (a false bool field).
COMPACT = {
    "bool": 1, "byte": 3, "i16": 4, "i32": 5, "i64": 6, "double": 7,
    "string": 8, "list": 9, "set": 10, "map": 11, "struct": 12, "float": 13,
}
COMPACT_NAME = {code: name for name, code in COMPACT.items()}
COMPACT_NAME[2] = "bool"

INT_RANGE = {
    "byte": (-(1 << 7), (1 << 7) - 1),
    "i16": (-(1 << 15), (1 << 15) - 1),
    "i32": (-(1 << 31), (1 << 31) - 1),
    "i64": (-(1 << 63), (1 << 63) - 1),
}

# Fewest bytes one value of a type can take, used to refuse an announced
# element count that the remaining input cannot hold.
MIN_SIZE = {
    "compact": {"bool": 1, "byte": 1, "i16": 1, "i32": 1, "i64": 1,
                "double": 8, "float": 4, "string": 1, "struct": 1,
                "list": 1, "set": 1, "map": 1},
    "binary": {"bool": 1, "byte": 1, "i16": 2, "i32": 4, "i64": 8,
               "double": 8, "float": 4, "string": 4, "struct": 1,
               "list": 5, "set": 5, "map": 6},
}


def wrap(value, bits):
    """Two's-complement truncation of an integer to `bits` bits."""
    value &= (1 << bits) - 1
    if value >> (bits - 1):
        value -= 1 << bits
    return value


def zigzag(n, bits):
    return ((n << 1) ^ (n >> (bits - 1))) & ((1 << bits) - 1)


def unzigzag(u):
    return (u >> 1) ^ -(u & 1)


def varint(u):
    out = bytearray()
    while True:
        group = u & 0x7F
        u >>= 7
        if u:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


class Depth:
    """The nesting allowance: MAX_DEPTH levels may be open at once."""

    def __init__(self):
        self.left = MAX_DEPTH + 1

    def descend(self):
        self.left -= 1
        if self.left == 0:
            raise CodecError(ERR_DEPTH)

    def ascend(self):
        self.left += 1


# ---------------------------------------------------------------- values

def check_value(value):
    if not isinstance(value, dict) or not isinstance(value.get("t"), str):
        raise CodecError("a value must be an object with a \"t\" member")
    return value["t"]


def int_of(value, name):
    v = value.get("v")
    if isinstance(v, bool) or not isinstance(v, int):
        raise CodecError("%s value must be an integer" % name)
    lo, hi = INT_RANGE[name]
    if not lo <= v <= hi:
        raise CodecError("%s value %d out of range" % (name, v))
    return v


def float_of(value, name):
    v = value.get("v")
    if v == "nan":
        return math.nan
    if v == "inf":
        return math.inf
    if v == "-inf":
        return -math.inf
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise CodecError("%s value must be a number" % name)
    return float(v)


def float_value(name, x):
    if math.isnan(x):
        return {"t": name, "v": "nan"}
    if math.isinf(x):
        return {"t": name, "v": "inf" if x > 0 else "-inf"}
    return {"t": name, "v": x}


def bytes_of(value):
    v = value.get("v")
    if not isinstance(v, str):
        raise CodecError("string value must be hex text")
    try:
        return bytes.fromhex(v)
    except ValueError:
        raise CodecError("string value is not valid hex") from None


def element_type(value, key):
    name = value.get(key)
    if not isinstance(name, str) or name not in WIRE:
        raise CodecError("unknown element type %r" % (name,))
    return name


def items_of(value):
    v = value.get("v")
    if not isinstance(v, list):
        raise CodecError("container value must be an array")
    return v


def check_elem(item, name):
    if check_value(item) != name:
        raise CodecError("element of type %r in a container of %r"
                         % (item.get("t"), name))


def fields_of(value):
    fields = value.get("fields")
    if not isinstance(fields, list):
        raise CodecError("struct fields must be an array")
    for f in fields:
        if not isinstance(f, dict) or "v" not in f:
            raise CodecError("a field must be an object with id and v")
        fid = f.get("id")
        if isinstance(fid, bool) or not isinstance(fid, int):
            raise CodecError("field id must be an integer")
        if not -(1 << 15) <= fid < (1 << 15):
            raise CodecError("field id %d out of range" % fid)
    return fields


def map_pairs(value):
    pairs = items_of(value)
    for p in pairs:
        if not isinstance(p, list) or len(p) != 2:
            raise CodecError("a map entry must be a [key, value] pair")
    return pairs


# ---------------------------------------------------------------- input

class Input:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n > self.left():
            raise CodecError(ERR_UNDERFLOW)
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def byte(self):
        return self.take(1)[0]

    def body(self, n):
        """A string body: the length is checked before anything is copied."""
        if n > self.left():
            raise CodecError(ERR_TRUNCATED)
        return self.take(n)

    def need(self, count, proto, *names):
        per = sum(MIN_SIZE[proto][n] for n in names)
        if count * per > self.left():
            raise CodecError(ERR_TRUNCATED)


def known(name_table, code, bad):
    name = name_table.get(code)
    if name is None:
        if code in (9, 16, 17):  # u64, utf8, utf16
            raise CodecError("wire type %d has no value form here" % code)
        raise bad(code)
    return name


# ---------------------------------------------------------------- shared

def bool_of(item):
    if not isinstance(item.get("v"), bool):
        raise CodecError("bool value must be true or false")
    return item["v"]


class Writer:
    """What both writers do alike; subclasses write headers and integers."""

    def __init__(self):
        self.out = bytearray()
        self.depth = Depth()

    def value(self, item):
        name = check_value(item)
        if name == "double":
            self.out += struct.pack(">d", float_of(item, name))
        elif name == "float":
            try:
                self.out += struct.pack(">f", float_of(item, name))
            except OverflowError:
                raise CodecError("float value out of range") from None
        elif name == "string":
            body = bytes_of(item)
            if len(body) >= 1 << 31:
                raise CodecError("RpcProtocolError: %d exceeds size limit "
                                 "2147483647" % len(body))
            self.length(len(body))
            self.out += body
        elif name == "struct":
            self.struct(item)
        elif name in ("list", "set"):
            elem = element_type(item, "elem")
            items = items_of(item)
            self.depth.descend()
            self.list_header(elem, len(items))
            for x in items:
                check_elem(x, elem)
                self.value(x)
            self.depth.ascend()
        elif name == "map":
            pairs = map_pairs(item)
            key, val = self.map_types(item, pairs)
            self.depth.descend()
            self.map_header(key, val, len(pairs))
            for k, v in pairs:
                check_elem(k, key)
                self.value(k)
                check_elem(v, val)
                self.value(v)
            self.depth.ascend()
        elif name == "bool" or name in INT_RANGE:
            self.integer(name, item)
        else:
            raise CodecError("cannot encode a value of type %r" % (name,))

    def map_types(self, item, pairs):
        return element_type(item, "key"), element_type(item, "val")


class Reader:
    """What both readers do alike; subclasses read headers and integers."""

    def __init__(self, data):
        self.inp = Input(data)
        self.depth = Depth()

    def value(self, name):
        inp = self.inp
        if name == "double":
            return float_value("double", struct.unpack(">d", inp.take(8))[0])
        if name == "float":
            return float_value("float", struct.unpack(">f", inp.take(4))[0])
        if name == "string":
            return {"t": "string", "v": inp.body(self.size()).hex()}
        if name == "struct":
            return self.struct()
        if name in ("list", "set"):
            self.depth.descend()
            elem, n = self.list_header()
            inp.need(n, self.PROTOCOL, elem)
            items = [self.value(elem) for _ in range(n)]
            self.depth.ascend()
            return {"t": name, "elem": elem, "v": items}
        if name == "map":
            self.depth.descend()
            key, val, n = self.map_header()
            pairs = []
            if n:
                inp.need(n, self.PROTOCOL, key, val)
            for _ in range(n):
                k = self.value(key)
                pairs.append([k, self.value(val)])
            self.depth.ascend()
            return {"t": "map", "key": key, "val": val, "v": pairs}
        return self.integer(name)


# ---------------------------------------------------------------- compact

class CompactWriter(Writer):
    def struct(self, value):
        self.depth.descend()
        last = 0
        for f in fields_of(value):
            item = f["v"]
            name = check_value(item)
            if name not in COMPACT:
                raise CodecError("cannot encode a value of type %r" % (name,))
            code = COMPACT[name]
            if name == "bool":
                code = 1 if bool_of(item) else 2
            fid = f["id"]
            delta = fid - last
            if 0 < delta <= 15:
                self.out.append((delta << 4) | code)
            else:
                self.out.append(code)
                self.out += varint(zigzag(fid, 32))
            last = fid
            if name != "bool":
                self.value(item)
        self.out.append(0)
        self.depth.ascend()

    def length(self, n):
        self.out += varint(n)

    def list_header(self, elem, size):
        code = COMPACT[elem]
        if size <= 14:
            self.out.append((size << 4) | code)
        else:
            self.out.append(0xF0 | code)
            self.out += varint(size)

    def map_types(self, item, pairs):
        if not pairs and item.get("key") is None and item.get("val") is None:
            # An empty map is one byte and carries no types, so a value read
            # back from it (types null) encodes again.
            return None, None
        return super().map_types(item, pairs)

    def map_header(self, key, val, size):
        if size == 0:
            self.out.append(0)
        else:
            self.out += varint(size)
            self.out.append((COMPACT[key] << 4) | COMPACT[val])

    def integer(self, name, item):
        if name == "bool":
            self.out.append(1 if bool_of(item) else 2)
        elif name == "byte":
            self.out += struct.pack(">b", int_of(item, name))
        else:
            bits = 64 if name == "i64" else 32
            self.out += varint(zigzag(int_of(item, name), bits))


class CompactReader(Reader):
    PROTOCOL = "compact"

    def varint(self, bits):
        limit = 5 if bits == 32 else 10
        result = 0
        for i in range(limit):
            b = self.inp.byte()
            result |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return result & ((1 << bits) - 1)
        raise CodecError(ERR_VARINT)

    def size(self):
        n = wrap(self.varint(32), 32)
        if n < 0:
            raise CodecError(ERR_NEGATIVE)
        return n

    def struct(self):
        self.depth.descend()
        fields = []
        last = 0
        while True:
            header = self.inp.byte()
            code = header & 0x0F
            if code == 0:
                break
            delta = header >> 4
            if delta:
                fid = wrap(last + delta, 16)
            else:
                fid = wrap(unzigzag(self.varint(32)), 16)
            name = self.element_name(code)
            if name == "bool":
                item = {"t": "bool", "v": code == 1}
            else:
                item = self.value(name)
            fields.append({"id": fid, "v": item})
            last = fid
        self.depth.ascend()
        return {"t": "struct", "fields": fields}

    @staticmethod
    def element_name(code):
        if code > 13:
            raise unknown_compact_code(code)
        name = COMPACT_NAME.get(code)
        if name is None:
            raise invalid_type(code)
        return name

    def list_header(self):
        header = self.inp.byte()
        n = header >> 4
        if n == 15:
            n = self.size()
        return self.element_name(header & 0x0F), n

    def map_header(self):
        n = wrap(self.varint(32), 32)
        if n == 0:
            return None, None, 0
        types = self.inp.byte()
        if n < 0:
            raise CodecError(ERR_NEGATIVE)
        key = self.element_name(types >> 4)
        return key, self.element_name(types & 0x0F), n

    def integer(self, name):
        if name == "bool":
            return {"t": "bool", "v": self.inp.byte() == 1}
        if name == "byte":
            return {"t": "byte", "v": wrap(self.inp.byte(), 8)}
        if name == "i16":
            return {"t": "i16", "v": wrap(unzigzag(self.varint(32)), 16)}
        if name == "i32":
            return {"t": "i32", "v": unzigzag(self.varint(32))}
        if name == "i64":
            return {"t": "i64", "v": unzigzag(self.varint(64))}
        raise AssertionError(name)


# ---------------------------------------------------------------- binary

BINARY_INT = {"byte": ">b", "i16": ">h", "i32": ">i", "i64": ">q"}


class BinaryWriter(Writer):
    def struct(self, value):
        self.depth.descend()
        for f in fields_of(value):
            item = f["v"]
            name = check_value(item)
            if name not in WIRE:
                raise CodecError("cannot encode a value of type %r" % (name,))
            self.out += struct.pack(">Bh", WIRE[name], f["id"])
            self.value(item)
        self.out.append(0)
        self.depth.ascend()

    def length(self, n):
        self.out += struct.pack(">i", n)

    def list_header(self, elem, size):
        self.out += struct.pack(">Bi", WIRE[elem], size)

    def map_header(self, key, val, size):
        self.out += struct.pack(">BBi", WIRE[key], WIRE[val], size)

    def integer(self, name, item):
        if name == "bool":
            self.out.append(1 if bool_of(item) else 0)
        else:
            self.out += struct.pack(BINARY_INT[name], int_of(item, name))


class BinaryReader(Reader):
    PROTOCOL = "binary"

    def size(self):
        n = struct.unpack(">i", self.inp.take(4))[0]
        if n < 0:
            raise CodecError(ERR_NEGATIVE)
        return n

    def struct(self):
        self.depth.descend()
        fields = []
        while True:
            code = self.inp.byte()
            if code == 0:
                break
            fid = struct.unpack(">h", self.inp.take(2))[0]
            name = known(WIRE_NAME, code, invalid_type)
            fields.append({"id": fid, "v": self.value(name)})
        self.depth.ascend()
        return {"t": "struct", "fields": fields}

    def list_header(self):
        code = self.inp.byte()
        n = self.size()
        return known(WIRE_NAME, code, invalid_type), n

    def map_header(self):
        kcode = self.inp.byte()
        vcode = self.inp.byte()
        n = self.size()
        key = known(WIRE_NAME, kcode, invalid_type)
        return key, known(WIRE_NAME, vcode, invalid_type), n

    def integer(self, name):
        if name == "bool":
            b = self.inp.byte()
            if b > 1:
                raise bad_bool(b)
            return {"t": "bool", "v": b == 1}
        width = struct.calcsize(BINARY_INT[name])
        return {"t": name,
                "v": struct.unpack(BINARY_INT[name], self.inp.take(width))[0]}


# ---------------------------------------------------------------- entry

WRITERS = {"compact": CompactWriter, "binary": BinaryWriter}
READERS = {"compact": CompactReader, "binary": BinaryReader}


def protocol_of(name):
    if name not in WRITERS:
        raise CodecError("unknown protocol %r" % (name,))
    return name


def encode(protocol, value):
    """Serialize a struct value; returns bytes."""
    writer = WRITERS[protocol_of(protocol)]()
    if check_value(value) != "struct":
        raise CodecError("the top-level value must be a struct")
    writer.struct(value)
    return bytes(writer.out)


def decode(protocol, data):
    """Read one struct from the start of `data`; returns (value, consumed)."""
    reader = READERS[protocol_of(protocol)](bytes(data))
    value = reader.struct()
    return value, reader.inp.pos


def answer(request):
    try:
        if not isinstance(request, dict):
            raise CodecError("a request must be a JSON object")
        op = request.get("op")
        if not isinstance(op, str) or not isinstance(
                request.get("protocol"), str):
            raise CodecError("a request needs op and protocol strings")
        if request["protocol"] in ("json", "simplejson", "base64"):
            import json_codec  # the JSON text protocols live there
            return json_codec.answer(request)
        if op == "encode":
            return {"hex": encode(request.get("protocol"),
                                  request.get("value")).hex()}
        if op == "decode":
            text = request.get("hex")
            if not isinstance(text, str):
                raise CodecError("hex must be a string")
            try:
                data = bytes.fromhex(text)
            except ValueError:
                raise CodecError("hex is not valid hex") from None
            value, consumed = decode(request.get("protocol"), data)
            return {"value": value, "consumed": consumed}
        raise CodecError("unknown op %r" % (op,))
    except CodecError as e:
        return {"error": str(e)}


def serve(stdin, stdout):
    for line in stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
        except (ValueError, RecursionError) as e:
            reply = {"error": "bad request line: %s" % e}
        else:
            reply = answer(request)
        stdout.write(json.dumps(reply, allow_nan=False) + "\n")
        stdout.flush()


def run_deep(fn, *args):
    """Run fn on a thread whose stack and recursion limit fit values nested
    MAX_DEPTH levels deep (the JSON layer nests twice per level)."""
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 8 * MAX_DEPTH + 1000))
    old = threading.stack_size(512 * 1024 * 1024)
    result = {}

    def body():
        try:
            result["value"] = fn(*args)
        except BaseException as e:  # handed back to the caller's thread
            result["error"] = e

    try:
        t = threading.Thread(target=body)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()
    if "error" in result:
        raise result["error"]
    return result.get("value")


def main(argv):
    if argv[1:] == ["serve"]:
        run_deep(serve, sys.stdin, sys.stdout)
        return 0
    sys.stderr.write("usage: codec.py serve\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
