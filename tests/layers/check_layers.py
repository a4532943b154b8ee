#!/usr/bin/env python3
"""Checks that every #include in the command-line code runs down the layer
order below (or stays within one layer), so that a lower layer never comes
to depend on a higher one.

    python3 check_layers.py [ROOT]     check the tree at ROOT (default: the checkout)
    python3 check_layers.py --self-test

Exit status 0 when the order holds, 1 with one line per offending include.
Code in a tests/ folder may drive a higher layer end to end and is not held
to the order; the test support headers are for tests only.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Bottom first. A folder (or a file without its extension) relative to the
# checkout; the longest matching prefix decides.
LAYERS = [
    ("utils", ["src/utils", "src/constants", "src/banner"]),
    ("bridges, settings and service client", [
        "src/adb", "src/config", "src/api", "src/auth", "src/telemetry", "src/consent",
        "graphql", "libraries/devtelemetry"]),
    ("core", ["src/core", "qlix_tool_runtime"]),
    ("tools", ["src/tools"]),
    ("agent server", ["src/mcp"]),
    ("commands", ["src/commands"]),
    ("cli", ["src/cli"]),
    ("main", ["src/main", "src/main.cpp", "src/nuvik_dev_mcp_main.cpp"]),
]

# Includes that still run against the order, each with why it stays for now.
# (including file, included file): reason. A listed include that no longer
# exists fails the check, so the list only shrinks.
KNOWN = {}

SOURCES = ("src", "qlix_tool_runtime", "libraries")
TEST_ONLY = "src/test_support"
# Where an include that is not relative to its own file is looked up.
INCLUDE_DIRS = ["src", "qlix_tool_runtime/src", "libraries/devtelemetry/src", "graphql/include"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel):
    best = None
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            stem = os.path.splitext(rel)[0]
            if rel == prefix or stem == prefix or rel.startswith(prefix + "/"):
                if best is None or len(prefix) > best[1]:
                    best = (index, len(prefix))
    return None if best is None else best[0]


def is_test(rel):
    return "/tests/" in "/" + rel or rel.startswith(TEST_ONLY + "/")


def resolve(root, including, target):
    here = os.path.dirname(including)
    for base in [here] + INCLUDE_DIRS:
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    problems = []
    seen_known = set()
    for top in SOURCES:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in ("node_modules", "build"))
            for name in sorted(filenames):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if is_test(rel):
                    continue
                mine = layer_of(rel)
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, rel, m.group(1))
                        if target is None:
                            continue
                        where = "%s:%d: includes %s" % (rel, number, m.group(1))
                        if target.startswith(TEST_ONLY + "/"):
                            problems.append(where + " (test support, for tests only)")
                            continue
                        theirs = layer_of(target)
                        if mine is None or theirs is None or theirs <= mine:
                            continue
                        if (rel, target) in KNOWN:
                            seen_known.add((rel, target))
                            continue
                        problems.append("%s (%s layer, above %s)" % (where, LAYERS[theirs][0], LAYERS[mine][0]))
    for pair in sorted(set(KNOWN) - seen_known):
        if os.path.isfile(os.path.join(root, pair[0])):
            problems.append("%s no longer includes %s: remove it from the known exceptions" % pair)
    return problems


def self_test():
    """A planted reverse include fails; the same tree without it passes."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as root:
        files = {
            "src/utils/text.h": '#pragma once\n',
            "src/core/app.h": '#pragma once\n#include "utils/text.h"\n',
            "src/core/tests/app_test.cpp": '#include "commands/app.h"\n',
            "src/commands/app.h": '#pragma once\n#include "core/app.h"\n',
        }
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        run = lambda: subprocess.run([sys.executable, os.path.join(here, "check_layers.py"), root],
                                     capture_output=True, text=True)
        clean = run()
        if clean.returncode != 0:
            print("a tree in order was refused:\n" + clean.stdout)
            return 1
        with open(os.path.join(root, "src/utils/text.h"), "a") as f:
            f.write('#include "core/app.h"\n')
        planted = run()
        want = "src/utils/text.h:2: includes core/app.h (core layer, above utils)"
        if planted.returncode != 1 or want not in planted.stdout:
            print("the planted include was not reported as %r:\n%s" % (want, planted.stdout))
            return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
