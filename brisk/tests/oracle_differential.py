#!/usr/bin/env python3
"""Decodes every frame the C++ tests build with both the C++ decoder and the
independent oracle, and every frame the oracle's generator builds with the
C++ decoder. Outputs must be identical, or both decoders must refuse."""
import argparse
import json
import subprocess
import sys


def run(cmd, text_in):
    done = subprocess.run(cmd, input=text_in, capture_output=True, text=True, check=False)
    if done.returncode not in (0, 1):
        sys.exit(f"{cmd[0]} failed ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout.splitlines(), done.returncode


def ours(tool, cases):
    lines = "".join(f"{i} {c['frame'] or '-'} {c['dict'] or '-'}\n" for i, c in enumerate(cases))
    out, _ = run([tool, "decode"], lines)
    if len(out) != len(cases):
        sys.exit(f"the C++ tool answered {len(out)} of {len(cases)} frames")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--oracle", required=True, help="folder holding decode.py and generate.py")
    ap.add_argument("--seeds", nargs="*", default=[])
    ap.add_argument("--generated", type=int, default=300)
    args = ap.parse_args()
    failures = []

    dumped, _ = run([args.tool, "dump", *args.seeds], "")
    cases = [json.loads(line) for line in dumped]
    oracle_in = "".join(json.dumps({"frame": c["frame"], "dict": c["dict"], "max_window_log": None}) + "\n"
                        for c in cases)
    oracle_out, _ = run([sys.executable, f"{args.oracle}/decode.py", "--jsonl"], oracle_in)
    mine = ours(args.tool, cases)
    for case, theirs, our in zip(cases, oracle_out, mine):
        verdict = json.loads(theirs)
        if our.startswith("mismatch"):
            failures.append(f"{case['name']}: {our}")
        elif verdict["ok"] != our.startswith("ok "):
            failures.append(f"{case['name']}: oracle {verdict}, ours {our[:80]}")
        elif verdict["ok"] and verdict["content"] != our[3:].replace("-", ""):
            failures.append(f"{case['name']}: contents differ")
    print(f"{len(cases)} frames of the C++ tests decoded by both")

    generated = []
    for seed in (1, 2, 3):
        out, _ = run([sys.executable, f"{args.oracle}/generate.py", "--seed", str(seed), "--count",
                      str(args.generated // 3)], "")
        generated += [json.loads(line) for line in out]
    mine = ours(args.tool, generated)
    for case, our in zip(generated, mine):
        if not our.startswith("ok ") or our[3:].replace("-", "") != case["content"]:
            failures.append(f"generated {case['name']}: ours {our[:120]}")
    print(f"{len(generated)} generated frames decoded")

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
