#!/usr/bin/env python3
"""Differential run of drosk's data layer against the independent oracles.

Feeds deterministic random inputs to drosk_data_tool and compares each
answer with the oracle's. Exit status 0 when everything agrees.
"""
import argparse
import json
import random
import shutil
import subprocess
import sys
import tempfile


def run_hashes(tool_lines, oracle):
    rng = random.Random(27)
    requests, expected = [], []
    lengths = list(range(0, 301)) + [383, 384, 385, 500, 1000, 4095, 4096, 4097, 5000]
    for n in lengths:
        for trial in range(3):
            data = bytes(rng.randrange(256) for _ in range(n))
            s1, s2 = rng.getrandbits(64) if trial else 0, rng.getrandbits(64) if trial else 0
            reg = rng.getrandbits(32) if trial else 0xFFFFFFFF
            requests.append(f"hash {s1:x} {s2:x} {reg:x} {data.hex()}")
            h1, h2 = oracle.spooky128(data, s1, s2)
            expected.append(f"{oracle.text_hash(data):x} {h1:x} {h2:x} "
                            f"{oracle.crc32c(data, reg):x} {oracle.crc32(data, reg):x}")
    return requests, expected


ALPHABET = ["a", "b", "~", "/", "\"", "\\", "\n", "\x01", "\x7f", "\u00e9", "\u2028",
            "\U0001F600", " ", "0", "-"]


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, -1, 2**63 - 1, -2**63, rng.randrange(-2**63, 2**63)])
    if kind == 3:
        return rng.choice([0.5, -0.0, 1e21, 1e-7, 1e300, 5e-324, rng.uniform(-1e6, 1e6),
                           rng.random() * 10 ** rng.randrange(-30, 30)])
    if kind == 4:
        return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(6)))
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {"".join(rng.choice(ALPHABET) for _ in range(rng.randrange(4))): random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for k, v in value.items():
            yield from paths(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from paths(v, prefix + (str(i),))


def pointer_text(tokens):
    return "".join("/" + t.replace("~", "~0").replace("/", "~1") for t in tokens)


def resolve(value, tokens):
    for t in tokens:
        if isinstance(value, dict):
            if t not in value:
                return "absent"
            value = value[t]
        elif isinstance(value, list):
            if not t.isdigit():
                return "error"
            i = int(t)
            if i >= len(value):
                return "absent"
            value = value[i]
        else:
            return "error"
    return value


def same(a, b):
    """JSON equality where numbers compare by value as doubles (the writer
    prints integral doubles without a fraction)."""
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b if type(a) is type(b) else float(a) == float(b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def run_json(tool):
    rng = random.Random(2027)
    requests, docs, pointer_checks = [], [], []
    for _ in range(400):
        v = random_value(rng)
        text = json.dumps(v, ensure_ascii=rng.random() < 0.5)
        docs.append(v)
        requests.append("json " + text.encode().hex())
    for v in docs[:150]:
        if not isinstance(v, (dict, list)):
            continue
        text = json.dumps(v).encode().hex()
        ps = list(paths(v))
        for tokens in rng.sample(ps, min(4, len(ps))) + [("zz-missing",), ("99",)]:
            expected = resolve(v, tokens)
            if expected == "error":
                continue
            pointer_checks.append((tokens, expected))
            requests.append(f"pointer {text} {pointer_text(tokens).encode().hex()}")
    out = subprocess.run([tool], input="\n".join(requests) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    failures = 0
    compact_outputs, pretty_outputs = [], []
    for i, v in enumerate(docs):
        parts = out[i].split(" ")
        if parts[0] != "ok":
            failures += 1
            print(f"MISMATCH: rejected {json.dumps(v)[:80]}: {out[i][:200]}")
            continue
        compact = bytes.fromhex(parts[1]).decode()
        pretty = bytes.fromhex(parts[2]).decode()
        compact_outputs.append(compact)
        pretty_outputs.append(pretty)
        for form in (compact, pretty):
            if not same(json.loads(form), v):
                failures += 1
                print(f"MISMATCH round trip\n  in  {json.dumps(v)[:200]}\n  out {form[:200]}")
    for (tokens, expected), line in zip(pointer_checks, out[len(docs):]):
        if expected == "absent":
            ok = line == "absent"
        else:
            ok = line.startswith("value ") and same(json.loads(bytes.fromhex(line[6:]).decode()), expected)
        if not ok:
            failures += 1
            print(f"MISMATCH pointer {pointer_text(tokens)!r}: want {expected!r} got {line[:120]}")
    jq = shutil.which("jq")
    if jq:
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write("\n".join(compact_outputs + pretty_outputs) + "\n")
            f.flush()
            r = subprocess.run([jq, "-c", "."], stdin=open(f.name), capture_output=True, text=True)
            lines = r.stdout.count("\n")
            if r.returncode != 0 or lines != 2 * len(compact_outputs):
                failures += 1
                print(f"jq rejected an output (status {r.returncode}, "
                      f"{lines} of {2 * len(compact_outputs)}): {r.stderr[:300]}")
    else:
        print("jq not installed; its parse of the outputs was skipped")
    print(f"{len(docs)} documents, {len(pointer_checks)} pointers, {failures} mismatches")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--oracle", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.oracle)
    import hash_oracle  # noqa: E402

    requests, expected = run_hashes(None, hash_oracle)
    out = subprocess.run([args.tool], input="\n".join(requests) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    failures = 0
    for req, want, got in zip(requests, expected, out):
        if want != got:
            failures += 1
            if failures <= 10:
                print(f"MISMATCH {req[:80]}\n  oracle {want}\n  drosk  {got}")
    if len(out) != len(requests):
        print(f"tool answered {len(out)} of {len(requests)} requests")
        failures += 1
    print(f"{len(requests)} requests, {failures} mismatches")
    failures += run_json(args.tool)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
