#!/usr/bin/env python3
"""Differential run of our protocol codecs against an independent reference
codec in tests/tarn_oracle/.

Both sides speak the same line protocol (one JSON request per line, one JSON
answer per line). For random struct values from a fixed seed it checks that
both sides write the same bytes, that each side reads the other's bytes back
to the same value with every byte consumed, that every truncation of the
bytes is an error on both sides, and that single corrupted bytes give the same
outcome on both sides.

The JSON protocols ("simplejson": a struct; "json": one value of any type at
the top level) carry no types, ids or sizes, so their values are drawn from a
random schema (one type per place, field names unique in each struct) and
their decode requests carry that schema:
  {"op":"decode","protocol":"simplejson","hex":...,"schema":<schema>}
with the schema {"t":<scalar>} | {"t":"struct","fields":[{"name","id","type"}]}
| {"t":"list"|"set","elem":<schema>} | {"t":"map","key":<schema>,"val":<schema>},
"string" (a JSON string) and "binary" (base64 text) being different scalars.
A decoded struct lists {"id","name","v"} per field. What these protocols
cannot carry is left out of the values rather than skipped afterwards: the
sign of a NaN (the value form has one "nan"), and types differing between the
elements of one container. Texts whose map keys are structs, lists or maps
are not JSON (the key is written as it comes), so only the well-formedness
check skips them; a top-level number has valid prefixes, so the truncation
check skips those.

usage: oracle_differential.py VALUE_TOOL ORACLE_CODEC [--seed N] [--count N]
                              [--protocols compact,binary,simplejson,json]
"""

import argparse
import json
import math
import os
import random
import struct
import subprocess
import sys

SCALARS = ["bool", "byte", "i16", "i32", "i64", "double", "float", "string"]
CONTAINERS = ["struct", "list", "set", "map"]
RANGES = {"byte": 8, "i16": 16, "i32": 32, "i64": 64}


class Peer:
    def __init__(self, name, argv):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name} closed its output")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def oracle_schema(schema):
    """Our schema in the reference codec's spelling: a struct field's schema
    sits under "v" there (under "type" here)."""
    t = schema["t"]
    if t == "struct":
        return {"t": t, "fields": [{"id": f["id"], "name": f["name"], "v": oracle_schema(f["type"])}
                                   for f in schema["fields"]]}
    if t in ("list", "set"):
        return {"t": t, "elem": oracle_schema(schema["elem"])}
    if t == "map":
        return {"t": t, "key": oracle_schema(schema["key"]), "val": oracle_schema(schema["val"])}
    return {"t": t}


class OraclePeer(Peer):
    def ask(self, request):
        if "schema" in request:
            request = {**request, "schema": oracle_schema(request["schema"])}
        return super().ask(request)


def rand_int(rng, bits):
    edge = [0, 1, -1, (1 << (bits - 1)) - 1, -(1 << (bits - 1))]
    if rng.random() < 0.3:
        return rng.choice(edge)
    width = rng.randint(1, bits)
    return rng.randint(-(1 << (width - 1)), (1 << (width - 1)) - 1)


def rand_double(rng):
    r = rng.random()
    if r < 0.05:
        return rng.choice(["nan", "inf", "-inf"])
    if r < 0.5:
        return rng.choice([0.0, 1.0, -2.5, 1e300, 5e-324, 0.1])
    d = struct.unpack(">d", rng.getrandbits(64).to_bytes(8, "big"))[0]
    return d if math.isfinite(d) else 0.5


def rand_float(rng):
    f = struct.unpack(">f", rng.getrandbits(32).to_bytes(4, "big"))[0]
    return f if math.isfinite(f) else -1.25


def rand_type(rng, depth):
    if depth >= 3 or rng.random() < 0.6:
        return rng.choice(SCALARS)
    return rng.choice(CONTAINERS)


def rand_value(rng, t, depth):
    if t == "bool":
        return {"t": t, "v": rng.random() < 0.5}
    if t in RANGES:
        return {"t": t, "v": rand_int(rng, RANGES[t])}
    if t == "double":
        return {"t": t, "v": rand_double(rng)}
    if t == "float":
        return {"t": t, "v": rand_float(rng)}
    if t == "string":
        n = rng.choice([0, 1, 2, 15, rng.randint(0, 300)])
        return {"t": t, "v": bytes(rng.getrandbits(8) for _ in range(n)).hex()}
    if t == "struct":
        return rand_struct(rng, depth + 1)
    count = rng.choice([0, 1, 2, 14, 15, rng.randint(0, 40)])
    if t in ("list", "set"):
        elem = rand_type(rng, depth + 1)
        return {"t": t, "elem": elem, "v": [rand_value(rng, elem, depth + 1) for _ in range(count)]}
    key, val = rand_type(rng, depth + 1), rand_type(rng, depth + 1)
    return {"t": "map", "key": key, "val": val,
            "v": [[rand_value(rng, key, depth + 1), rand_value(rng, val, depth + 1)] for _ in range(count)]}


def rand_struct(rng, depth=0):
    fields = []
    last = 0
    for _ in range(rng.choice([0, 1, 3, rng.randint(0, 12)])):
        r = rng.random()
        if r < 0.7:
            last += rng.randint(1, 15)  # short headers
        elif r < 0.85:
            last += rng.randint(16, 3000)  # long headers
        else:
            last = rng.randint(-32768, 32767)  # any id, going down too
        last = max(-32768, min(32767, last))
        fields.append({"id": last, "v": rand_value(rng, rand_type(rng, depth), depth)})
    return {"t": "struct", "fields": fields}


def as_read(value, protocol):
    """The form a reader gives back: Compact drops the types of empty maps."""
    t = value["t"]
    if t == "struct":
        return {"t": t, "fields": [{"id": f["id"], "v": as_read(f["v"], protocol)} for f in value["fields"]]}
    if t in ("list", "set"):
        return {**value, "v": [as_read(x, protocol) for x in value["v"]]}
    if t == "map":
        out = {**value, "v": [[as_read(k, protocol), as_read(v, protocol)] for k, v in value["v"]]}
        if protocol == "compact" and not value["v"]:
            out["key"] = out["val"] = None
        return out
    if t == "float":
        return {"t": t, "v": value["v"]}
    return value


JSON_PROTOCOLS = ("simplejson", "json")
NUMBERS = {"byte", "i16", "i32", "i64", "float", "double"}
FIELD_NAMES = ["f", "", "a\"b", "back\\slash", "\u00e9", "tab\t", "\u0001", "n"]


def rand_schema(rng, depth, top_struct=False):
    if top_struct:
        t = "struct"
    elif depth >= 3 or rng.random() < 0.55:
        return {"t": rng.choice(SCALARS + ["binary"])}
    else:
        t = rng.choice(CONTAINERS)
    if t == "struct":
        n = rng.choice([0, 1, 3, rng.randint(0, 8)])
        ids = sorted(rng.sample(range(-32768, 32768), n)) if rng.random() < 0.2 else \
            sorted(rng.sample(range(1, 40), n))
        return {"t": "struct", "fields": [{"name": rng.choice(FIELD_NAMES) + str(i), "id": i,
                                           "type": rand_schema(rng, depth + 1)} for i in ids]}
    if t in ("list", "set"):
        return {"t": t, "elem": rand_schema(rng, depth + 1)}
    return {"t": "map", "key": rand_schema(rng, depth + 1), "val": rand_schema(rng, depth + 1)}


def rand_from(rng, schema, depth=0):
    t = schema["t"]
    if t == "binary":
        return {**rand_value(rng, "string", depth), "t": "binary"}
    if t in SCALARS:
        return rand_value(rng, t, depth)
    if t == "struct":
        return {"t": t, "fields": [{"id": f["id"], "name": f["name"], "v": rand_from(rng, f["type"], depth + 1)}
                                   for f in schema["fields"] if rng.random() < 0.75]}
    count = rng.choice([0, 1, 2, rng.randint(0, 6)])
    if t in ("list", "set"):
        return {"t": t, "elem": schema["elem"]["t"],
                "v": [rand_from(rng, schema["elem"], depth + 1) for _ in range(count)]}
    return {"t": t, "key": schema["key"]["t"], "val": schema["val"]["t"],
            "v": [[rand_from(rng, schema["key"], depth + 1), rand_from(rng, schema["val"], depth + 1)]
                  for _ in range(count)]}


def container_keys(schema):
    """Whether some map of the schema has struct, list or map keys."""
    t = schema["t"]
    if t == "struct":
        return any(container_keys(f["type"]) for f in schema["fields"])
    if t in ("list", "set"):
        return container_keys(schema["elem"])
    if t == "map":
        return schema["key"]["t"] in CONTAINERS or container_keys(schema["key"]) or container_keys(schema["val"])
    return False


def same(a, b):
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("oracle")
    ap.add_argument("--seed", type=int, default=36)
    ap.add_argument("--count", type=int, default=400)
    ap.add_argument("--protocols", default="compact,binary",
                    help="comma-separated: compact, binary, simplejson, json")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    ours = Peer("value_tool", [args.tool])
    oracle = OraclePeer("oracle", [sys.executable, args.oracle, "serve"])
    failures = []

    def fail(msg):
        failures.append(msg)
        print("FAIL:", msg, file=sys.stderr)

    checks = 0
    protocols = args.protocols.split(",")
    binary_protocols = [p for p in protocols if p not in JSON_PROTOCOLS]
    json_protocols = [p for p in protocols if p in JSON_PROTOCOLS]
    # The JSON protocols draw from their own stream, so the binary ones see
    # the same values whatever else runs.
    json_rng = random.Random(args.seed + 1000)

    def compare(where, protocol, value, schema):
        nonlocal checks
        extra = {"schema": schema} if schema is not None else {}
        req = {"op": "encode", "protocol": protocol, "value": value}
        a, b = ours.ask(req), oracle.ask(req)
        if "hex" not in a or "hex" not in b:
            fail(f"{where}: encode failed: ours={a} oracle={b} value={json.dumps(value)}")
            return
        if a["hex"] != b["hex"]:
            fail(f"{where}: bytes differ\n ours   {a['hex']}\n oracle {b['hex']}\n value {json.dumps(value)}")
            return
        data = a["hex"]
        expected = value if schema is not None else as_read(value, protocol)
        if schema is not None and not container_keys(schema):
            try:
                json.loads(bytes.fromhex(data).decode("latin-1"))
            except ValueError as e:
                fail(f"{where}: not JSON ({e}): {bytes.fromhex(data)!r}")
        for reader in (ours, oracle):
            got = reader.ask({"op": "decode", "protocol": protocol, "hex": data, **extra})
            if got.get("consumed") != len(data) // 2 or not same(got.get("value"), expected):
                fail(f"{where}: {reader.name} read {got} from {data}, expected {json.dumps(expected)}")
        checks += 1

        # Every proper prefix is an error on both sides (a sample of them
        # for long encodings); a top-level number has valid prefixes.
        n = len(data) // 2
        if not (protocol == "json" and value["t"] in NUMBERS):
            cuts = range(n) if n <= 64 else sorted(set(rng.randrange(n) for _ in range(48)) | {0, n - 1})
            for cut in cuts:
                short = data[:2 * cut]
                for reader in (ours, oracle):
                    got = reader.ask({"op": "decode", "protocol": protocol, "hex": short, **extra})
                    if "error" not in got:
                        fail(f"{where}: {reader.name} read the first {cut} of {n} bytes: {got}")

        # One corrupted byte: both sides agree on the outcome.
        for _ in range(4):
            pos = rng.randrange(n)
            bad = bytearray(bytes.fromhex(data))
            bad[pos] ^= 1 << rng.randrange(8)
            req = {"op": "decode", "protocol": protocol, "hex": bad.hex(), **extra}
            x, y = ours.ask(req), oracle.ask(req)
            if ("error" in x) != ("error" in y) or ("error" not in x and not same(x, y)):
                fail(f"{where}: byte {pos} corrupted: ours={x} oracle={y} bytes={bad.hex()}")

    for i in range(args.count):
        if binary_protocols:
            value = rand_struct(rng)
            for protocol in binary_protocols:
                compare(f"value {i} ({protocol})", protocol, value, None)
        for protocol in json_protocols:
            schema = rand_schema(json_rng, 0, top_struct=protocol == "simplejson")
            compare(f"value {i} ({protocol})", protocol, rand_from(json_rng, schema), schema)

    ours.close()
    oracle.close()
    print(f"{checks} encodings compared, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
