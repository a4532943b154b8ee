#!/usr/bin/env python3
"""The RPC metadata records against the independent reference codec.

Random values of every record are built from the record schema (field ids,
types and qualifiers) as value shapes of the reference codec. Both ways, in
both protocols, with the generated readers' fast header path on and off:

  1. the reference encodes the value; the generated reader reads it and the
     generated writer writes it again (metadata_tool);
  2. the reference decodes those bytes back, and they must hold the value
     it started from (maps compared as sets of entries, since a hash map
     writes in its own order).

Some inputs have their fields reversed and an unknown field added; they must
read back to the same value. The same values also go through SimpleJSON: the
reference's JSON codec (json_codec.py beside the codec) writes them keyed by
field name, the generated reader reads and the generated writer writes them
again, and the reference reads that text back by the record's schema. Each record type runs COUNT values or until
SECONDS have passed, whichever comes first.

usage: metadata_oracle_diff.py TOOL ORACLE_CODEC SCHEMA [--count N] [--seconds S] [--seed N]
"""

import argparse
import importlib.util
import json
import os
import random
import re
import subprocess
import sys
import time

SCALARS = {"bool", "byte", "i16", "i32", "i64", "string", "binary", "float", "double"}
BITS = {"byte": 8, "i16": 16, "i32": 32, "i64": 64}
BATCH = 50


def load(path, name="tarn_oracle_codec"):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            reply = self.proc.stdout.readline()
            if not reply:
                raise RuntimeError("the tool closed its output")
            if reply.strip() == ".":
                return out
            out.append(reply.strip())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def split_args(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        depth += ch == "<"
        depth -= ch == ">"
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    return parts + [cur]


class Schema:
    def __init__(self, doc):
        self.enums = {e["name"]: [v for _, v in e["values"]] for e in doc["enums"]}
        self.records = {r["name"]: r for r in doc["records"]}

    def wire(self, t):
        """The reference codec's type name of a schema type."""
        t = t.replace(" ", "")
        m = re.fullmatch(r"(list|set|map)<(.*)>", t)
        if m:
            return m.group(1)
        if t in ("string", "binary"):
            return "string"
        if t in SCALARS:
            return t
        if t in self.enums:
            return "i32"
        return "struct"

    def value(self, rng, t, depth=0):
        t = t.replace(" ", "")
        m = re.fullmatch(r"(list|set|map)<(.*)>", t)
        if m:
            args = split_args(m.group(2))
            n = rng.choice([0, 0, 1, 2, 3, 5])
            if m.group(1) == "map":
                keys = sorted({self.value(rng, args[0], depth + 1)["v"] for _ in range(n)})
                return {"t": "map", "key": self.wire(args[0]), "val": self.wire(args[1]),
                        "v": [[{"t": "string", "v": k}, self.value(rng, args[1], depth + 1)] for k in keys]}
            return {"t": m.group(1), "elem": self.wire(args[0]),
                    "v": [self.value(rng, args[0], depth + 1) for _ in range(n)]}
        if t in ("string", "binary"):
            n = rng.choice([0, 1, 2, 5, 16, 40, 200])
            return {"t": "string", "v": bytes(rng.randrange(256) for _ in range(n)).hex()}
        if t == "bool":
            return {"t": "bool", "v": rng.random() < 0.5}
        if t in BITS:
            return {"t": t, "v": self.integer(rng, BITS[t])}
        if t in self.enums:
            declared = self.enums[t]
            v = rng.choice(declared) if rng.random() < 0.7 else self.integer(rng, 32)
            return {"t": "i32", "v": v}
        return self.struct(rng, t, depth + 1)

    @staticmethod
    def integer(rng, bits):
        lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        return rng.choice([0, 1, -1, lo, hi, rng.randint(-300, 300), rng.randint(lo, hi)])

    def struct(self, rng, name, depth=0):
        r = self.records[name]
        fields = []
        if r["kind"] == "union":
            if r["fields"] and rng.random() < 0.85:
                f = rng.choice(r["fields"])
                fields.append({"id": f["id"], "v": self.value(rng, f["type"], depth)})
        else:
            for f in r["fields"]:
                if f.get("qualifier", "unqualified") == "unqualified" or rng.random() < 0.6:
                    fields.append({"id": f["id"], "v": self.value(rng, f["type"], depth)})
        return {"t": "struct", "fields": fields}


def canon(value):
    """A value without its type annotations, maps as sorted entries."""
    t = value["t"]
    if t == "struct":
        return ("struct", tuple(sorted((f["id"], canon(f["v"])) for f in value["fields"])))
    if t == "map":
        return ("map", tuple(sorted(((canon(k), canon(v)) for k, v in value["v"]), key=repr)))
    if t in ("list", "set"):
        return (t, tuple(canon(v) for v in value["v"]))
    return (t, value["v"])


class JsonShapes:
    """The schema's values and schemas in the JSON codec's shapes: fields
    named, binaries marked."""

    def __init__(self, schema):
        self.schema = schema

    def container(self, t):
        m = re.fullmatch(r"(list|set|map)<(.*)>", t.replace(" ", ""))
        return (m.group(1), split_args(m.group(2))) if m else (None, None)

    def type_schema(self, t):
        t = t.replace(" ", "")
        kind, args = self.container(t)
        if kind == "map":
            return {"t": "map", "key": self.type_schema(args[0]), "val": self.type_schema(args[1])}
        if kind:
            return {"t": kind, "elem": self.type_schema(args[0])}
        if t in SCALARS:
            return {"t": t}
        if t in self.schema.enums:
            return {"t": "i32"}
        return {"t": "struct", "fields": [{"id": f["id"], "name": f["name"], "v": self.type_schema(f["type"])}
                                          for f in self.schema.records[t]["fields"]]}

    def value(self, v, t):
        t = t.replace(" ", "")
        kind, args = self.container(t)
        if kind == "map":
            return {"t": "map", "key": self.type_schema(args[0]), "val": self.type_schema(args[1]),
                    "v": [[self.value(k, args[0]), self.value(x, args[1])] for k, x in v["v"]]}
        if kind:
            return {"t": kind, "elem": self.type_schema(args[0]), "v": [self.value(x, args[0]) for x in v["v"]]}
        if t == "binary":
            return {"t": "binary", "v": v["v"]}
        if t in SCALARS or t in self.schema.enums:
            return v
        fields = {f["id"]: f for f in self.schema.records[t]["fields"]}
        out = []
        for f in v["fields"]:
            if f["id"] in fields:
                out.append({"id": f["id"], "name": fields[f["id"]]["name"],
                            "v": self.value(f["v"], fields[f["id"]]["type"])})
            else:  # the unknown field of a disordered input
                out.append({"id": f["id"], "name": "fieldFromTheFuture", "v": f["v"]})
        return {"t": "struct", "fields": out}


def normal(value):
    """A value with map entries in key order and empty maps untyped."""
    if not isinstance(value, dict):
        return value
    t = value.get("t")
    if t == "struct":
        return {"t": t, "fields": [{"id": f["id"], "v": normal(f["v"])} for f in value["fields"]]}
    if t == "map":
        pairs = sorted(([normal(k), normal(v)] for k, v in value["v"]), key=lambda p: json.dumps(p[0]))
        if not pairs:
            return {"t": "map", "v": []}
        return {"t": "map", "key": value["key"], "val": value["val"], "v": pairs}
    if t in ("list", "set"):
        if not value["v"]:
            return {"t": t, "v": []}
        return {"t": t, "elem": value["elem"], "v": [normal(v) for v in value["v"]]}
    return value


def disordered(value, union):
    """The same struct with its fields reversed and an unknown field added."""
    fields = list(reversed(value["fields"]))
    if not union:
        fields.insert(len(fields) // 2, {"id": 999, "v": {"t": "list", "elem": "i64",
                                                          "v": [{"t": "i64", "v": 5}]}})
    return {"t": "struct", "fields": fields}


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("codec")
    ap.add_argument("schema")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=1e9)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv[1:])
    codec = load(args.codec)
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.codec)))
    json_codec = load(os.path.join(os.path.dirname(os.path.abspath(args.codec)), "json_codec.py"), "tarn_oracle_json")
    with open(args.schema) as f:
        schema = Schema(json.load(f))
    tool = Tool(args.tool)
    shapes = JsonShapes(schema)
    rng = random.Random(args.seed)
    failures, total = [], 0
    for name, record in schema.records.items():
        union = record["kind"] == "union"
        start, done = time.monotonic(), 0
        while done < args.count and time.monotonic() - start < args.seconds and len(failures) < 20:
            values = [schema.struct(rng, name) for _ in range(BATCH)]
            for protocol in ("compact", "binary"):
                fast = rng.randrange(2)
                inputs = [v if i % 4 else disordered(v, union) for i, v in enumerate(values)]
                hexes = [codec.encode(protocol, v).hex() for v in inputs]
                answers = tool.ask(f"read {name} {protocol} {fast} " + " ".join(hexes))
                for value, sent, back in zip(values, hexes, answers):
                    where = f"{name}/{protocol}/fast={fast} input {sent}"
                    if back.startswith("error"):
                        failures.append(f"{where}: {back}")
                        continue
                    data = bytes.fromhex(back)
                    got, consumed = codec.decode(protocol, data)
                    if consumed != len(data):
                        failures.append(f"{where}: the reference consumed {consumed} of {len(data)} bytes")
                    elif normal(got) != normal(value):
                        failures.append(f"{where}: written back as {back}")
            fast = rng.randrange(2)
            inputs = [v if i % 4 else disordered(v, union) for i, v in enumerate(values)]
            texts = [json_codec.encode("simplejson", shapes.value(v, name)).hex() for v in inputs]
            answers = tool.ask(f"read {name} simplejson {fast} " + " ".join(texts))
            record_schema = shapes.type_schema(name)
            for value, sent, back in zip(values, texts, answers):
                where = f"{name}/simplejson input {bytes.fromhex(sent)!r}"
                if back.startswith("error"):
                    failures.append(f"{where}: {back}")
                    continue
                data = bytes.fromhex(back)
                got, consumed = json_codec.decode("simplejson", data, record_schema)
                if consumed != len(data):
                    failures.append(f"{where}: the reference consumed {consumed} of {len(data)} bytes")
                elif canon(got) != canon(shapes.value(value, name)):
                    failures.append(f"{where}: written back as {data!r}")
            done += BATCH
        total += done
        print(f"{name}: {done} values")
    tool.close()
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{total} values in each of the three protocols, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
