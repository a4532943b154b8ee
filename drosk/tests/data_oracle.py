#!/usr/bin/env python3
"""Differential run of drosk's data layer against the independent oracles.

Feeds deterministic random inputs to drosk_data_tool and compares each
answer with the oracle's. Exit status 0 when everything agrees.
"""
import argparse
import random
import subprocess
import sys


def run_hashes(tool_lines, oracle):
    rng = random.Random(27)
    requests, expected = [], []
    lengths = list(range(0, 80)) + [95, 96, 97, 127, 128, 129, 191, 192, 193, 200, 287, 288, 289,
                                     383, 384, 385, 500, 1000, 4095, 4096, 4097, 5000]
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
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
