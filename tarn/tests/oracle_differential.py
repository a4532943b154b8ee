#!/usr/bin/env python3
"""Differential run of our Compact and Binary codecs against the independent
reference codec in tests/tarn_oracle/.

Both sides speak the same line protocol (one JSON request per line, one JSON
answer per line). For random struct values from a fixed seed it checks that
both sides write the same bytes, that each side reads the other's bytes back
to the same value with every byte consumed, that every truncation of the
bytes is an error on both sides, and that single corrupted bytes give the same
outcome on both sides.

usage: oracle_differential.py VALUE_TOOL ORACLE_CODEC [--seed N] [--count N]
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


def same(a, b):
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("oracle")
    ap.add_argument("--seed", type=int, default=36)
    ap.add_argument("--count", type=int, default=400)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    ours = Peer("value_tool", [args.tool])
    oracle = Peer("oracle", [sys.executable, args.oracle, "serve"])
    failures = []

    def fail(msg):
        failures.append(msg)
        print("FAIL:", msg, file=sys.stderr)

    checks = 0
    for i in range(args.count):
        value = rand_struct(rng)
        for protocol in ("compact", "binary"):
            where = f"value {i} ({protocol})"
            req = {"op": "encode", "protocol": protocol, "value": value}
            a, b = ours.ask(req), oracle.ask(req)
            if "hex" not in a or "hex" not in b:
                fail(f"{where}: encode failed: ours={a} oracle={b} value={json.dumps(value)}")
                continue
            if a["hex"] != b["hex"]:
                fail(f"{where}: bytes differ\n ours   {a['hex']}\n oracle {b['hex']}\n value {json.dumps(value)}")
                continue
            data = a["hex"]
            expected = as_read(value, protocol)
            for reader in (ours, oracle):
                got = reader.ask({"op": "decode", "protocol": protocol, "hex": data})
                if got.get("consumed") != len(data) // 2 or not same(got.get("value"), expected):
                    fail(f"{where}: {reader.name} read {got} from {data}, expected {json.dumps(expected)}")
            checks += 1

            # Every proper prefix is an error on both sides (a sample of them
            # for long encodings).
            n = len(data) // 2
            cuts = range(n) if n <= 64 else sorted(set(rng.randrange(n) for _ in range(48)) | {0, n - 1})
            for cut in cuts:
                short = data[:2 * cut]
                for reader in (ours, oracle):
                    got = reader.ask({"op": "decode", "protocol": protocol, "hex": short})
                    if "error" not in got:
                        fail(f"{where}: {reader.name} read the first {cut} of {n} bytes: {got}")

            # One corrupted byte: both sides agree on the outcome.
            for _ in range(4):
                pos = rng.randrange(n)
                bad = bytearray(bytes.fromhex(data))
                bad[pos] ^= 1 << rng.randrange(8)
                req = {"op": "decode", "protocol": protocol, "hex": bad.hex()}
                x, y = ours.ask(req), oracle.ask(req)
                if ("error" in x) != ("error" in y) or ("error" not in x and not same(x, y)):
                    fail(f"{where}: byte {pos} corrupted: ours={x} oracle={y} bytes={bad.hex()}")

    ours.close()
    oracle.close()
    print(f"{checks} encodings compared, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
