#!/usr/bin/env python3
"""Checks that a dropped result does not compile: a call whose Expected is
thrown away is refused, the same call with its result used or cast to void
is not.

    python3 check_dropped_result.py COMPILER SOURCE_ROOT

Exit status 0 when both hold, 1 otherwise (with the compiler's output).
"""
import os
import subprocess
import sys
import tempfile

SNIPPET = """
#include "utils/error.h"

qlix_lib::Expected<int> parse(bool ok) {
  if (!ok) return qlix_lib::unexpected(qlix_lib::Error("bad"));
  return 1;
}

qlix_lib::Expected<void, qlix_lib::Error> run() { return {}; }

int main() {
#if DROP == 1
  parse(true);
#elif DROP == 2
  run();
#else
  (void)run();
  return parse(true) && *parse(true) == 1 ? 0 : 1;
#endif
}
"""


def compile_with(compiler, root, drop):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "dropped.cpp")
        with open(source, "w") as f:
            f.write(SNIPPET)
        return subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-Werror", "-DDROP=%d" % drop,
                               "-I" + os.path.join(root, "src"), source], capture_output=True, text=True)


def main(argv):
    compiler, root = argv[1], argv[2]
    kept = compile_with(compiler, root, 0)
    if kept.returncode != 0:
        print("a result that is used was refused:\n" + kept.stderr)
        return 1
    for drop, what in ((1, "a value"), (2, "nothing")):
        dropped = compile_with(compiler, root, drop)
        if dropped.returncode == 0 or "nodiscard" not in dropped.stderr:
            print("a dropped result holding %s compiled:\n%s" % (what, dropped.stderr))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
