#!/usr/bin/env python3
"""Generated records against the independent reference codec.

For every sample record the C++ tool writes (both protocols): the reference
reads it whole and writes the same bytes back; then the reference writes the
record with its fields in reverse order and an unknown field added, and the
generated reader, writing again, gives the original bytes.

usage: oracle_check.py GENTEST_TOOL ORACLE_CODEC
"""

import importlib.util
import subprocess
import sys


def load(path):
    spec = importlib.util.spec_from_file_location("tarn_oracle_codec", path)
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


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    codec = load(argv[2])
    tool = Tool(argv[1])
    failures = []
    samples = [line.split() for line in tool.ask("samples")]
    for record, protocol, hexed in samples:
        where = f"{record}/{protocol}"
        data = bytes.fromhex(hexed)
        value, consumed = codec.decode(protocol, data)
        if consumed != len(data):
            failures.append(f"{where}: the reference consumed {consumed} of {len(data)} bytes")
        again = codec.encode(protocol, value).hex()
        if again != hexed:
            failures.append(f"{where}: the reference writes {again}, we write {hexed}")
        shuffled = dict(value)
        shuffled["fields"] = list(reversed(value["fields"]))
        if record != "Shape":  # a union holds one field
            shuffled["fields"].insert(1, {"id": 999, "v": {"t": "list", "elem": "i64",
                                                           "v": [{"t": "i64", "v": 5}]}})
        moved = codec.encode(protocol, shuffled).hex()
        [back] = tool.ask(f"read {record} {protocol} {moved}")
        if back != hexed:
            failures.append(f"{where}: reordered input {moved} reads back as {back}, not {hexed}")
    tool.close()
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(samples)} samples, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
