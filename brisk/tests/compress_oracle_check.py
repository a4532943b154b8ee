#!/usr/bin/env python3
"""Decodes every frame the encoder tool writes with the independent oracle
decoder (run as a program) and compares the result with the input."""
import argparse
import json
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--oracle", required=True, help="folder holding decode.py")
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()
    made = subprocess.run([args.tool, args.source_dir], capture_output=True, text=True, check=False)
    if made.returncode != 0:
        print(f"the encoder tool failed ({made.returncode}):\n{made.stderr[-4000:]}")
        return 1
    cases = [json.loads(line) for line in made.stdout.splitlines()]
    requests = "".join(json.dumps({"frame": c["frame"], "dict": c.get("dict"), "max_window_log": None}) + "\n"
                       for c in cases)
    decoded = subprocess.run([sys.executable, f"{args.oracle}/decode.py", "--jsonl"], input=requests,
                             capture_output=True, text=True, check=False)
    verdicts = [json.loads(line) for line in decoded.stdout.splitlines()]
    if len(verdicts) != len(cases):
        print(f"the oracle answered {len(verdicts)} of {len(cases)} frames: {decoded.stderr[-2000:]}")
        return 1
    failures = []
    for case, verdict in zip(cases, verdicts):
        if not verdict.get("ok"):
            failures.append(f"{case['name']}: oracle refused it: {verdict}")
        elif verdict["content"] != case["content"]:
            failures.append(f"{case['name']}: oracle decoded other bytes")
    print(f"{len(cases)} encoder frames decoded by the oracle")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
