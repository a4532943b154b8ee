#!/usr/bin/env python3
"""The census of the function-local statics a forked child may find half-made.

A function-local static with an initialiser that is not a constant is made
on its first use, under the C++ runtime's guard; a thread that other
threads find inside that making holds them at the guard until it ends. A
thread lost in a fork never ends it, so a child that makes the first use
itself waits at the guard for ever.

This census reads every header and source of the native libraries (drosk/,
tarn/, brisk/ and the addons in native/), finds each function-local static
whose initialiser is not plainly a constant (constexpr, constinit, a scalar,
pointer or atomic given a literal, a string view or a literal array) and
requires that it either

- is made at load: its file holds DROSK_MAKE_AT_LOAD(...) naming the
  function it lives in (drosk/system/MakeAtLoad.h), so it is made before
  main, before any thread of the program exists; or
- appears in the table below with the reason a forked child cannot meet it
  half-made.

It fails on a static that is neither, and on a table entry or a
DROSK_MAKE_AT_LOAD that matches nothing. With --print it lists the census
and its figures per library.

Standard library only; run from the source tree or with QLIX_SOURCE_DIR.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fork_lock_census import LIBRARIES, strip, line_of  # noqa: E402

# ---------------------------------------------------------------- the table
#
# (file under the project's root, name of the static, reason). A file and
# name pair covers every function-local static of that name in that file.

ADDON = ("an addon's own state: the addons run inside Node, which starts a process only by spawning it, and "
         "start theirs with posix_spawn; no forked child of a process that loads them runs their code")
CONSTANT = ("constant initialisation: the initialiser is a constant expression, so the compiler makes the "
            "object at build time and no guard is taken")
TEMPLATE = ("one per template instantiation in a header, made on the instantiation's first use; ")

class Via(str):
    """Made at load through a maker whose expression (in the same file) calls the function."""

    def __new__(cls, expression):
        made = str.__new__(cls, "made at load through %s, which makes it" % expression)
        made.expression = expression
        return made


CHILD_ONLY = ("reached only from a fork handler in a forked child, which then has one thread (the one that "
              "forked): no other thread of that process can be making it")
ADDON_LOCK = ADDON

STATICS = [
    # Verified constant: no guard variable in the built libraries.
    ("drosk/src/IPAddress.cpp", "kAllNodes", CONSTANT),
    ("drosk/src/fibers/FiberScheduler.cpp", "level", CONSTANT),
    ("drosk/src/logging/LoggerRegistry.cpp", "limiter", CONSTANT),
    ("drosk/src/system/CacheLocality.cpp", "s", CONSTANT),
    ("tarn/src/async/ClientChunkStream.cpp", "next", CONSTANT),
    ("tarn/src/rivet/payload/PayloadUnpack.cpp", "lastLogMs", CONSTANT),
    ("drosk/include/drosk/concurrency/PerThreadSingleton.h", "kTypes", CONSTANT),
    ("drosk/include/drosk/concurrency/PerThreadSingleton.h", "arg", CONSTANT),
    ("drosk/include/drosk/concurrency/ThreadLocal.h", "kTypes", CONSTANT),
    ("drosk/include/drosk/concurrency/ThreadLocal.h", "arg", CONSTANT),
    ("drosk/include/drosk/detail/TypeKeyedStaticInstances.h", "arg", CONSTANT),
    ("drosk/include/drosk/synchronization/SharedMutex.h", "table", CONSTANT),
    ("tarn/include/tarn/conformance/AnySerializer.h", "kDetails", CONSTANT),
    ("tarn/include/tarn/core/ContextStack.h", "kNoValue", CONSTANT),
    # Made at load through a caller.
    ("drosk/src/concurrency/ThreadLocal.cpp", "record", Via("listKey()")),
    ("drosk/include/drosk/hash/KeyedHash.h", "Key", Via("ProcessKeyedHash{}(0)")),
    ("drosk/src/executors/Executor.cpp", "instance", Via("InlineExecutor::instance()")),
    ("drosk/src/observer/Observer.cpp", "queue", Via("ObserverManager::getInstance()")),
    ("tarn/src/rivet/payload/PayloadSerializer.cpp", "entry", Via('CustomCompressorRegistry::get("")')),
    ("drosk/src/system/AtFork.cpp", "installed",
     "made at load by gForkHooksStaticInit, whose constructor calls ForkHooks::init()"),
    # Reached only in a forked child's fork handling.
    ("drosk/src/concurrency/ThreadLocal.cpp", "kept", CHILD_ONLY),
    ("drosk/src/observer/Observer.cpp", "cores", CHILD_ONLY),
    ("native/src/TessarineNative/addon/Interface.cpp", "mutex", ADDON),
]

# ---------------------------------------------------------------- the scanner

SCALAR = (r"(?:(?:unsigned|signed|const|volatile|long|short)\s+)*"
          r"(?:bool|char|char8_t|char16_t|char32_t|wchar_t|int|long|short|unsigned|float|double|size_t|"
          r"std::size_t|ssize_t|u?int(?:8|16|32|64|ptr|max)_t|std::u?int(?:8|16|32|64|ptr|max)_t|"
          r"std::ptrdiff_t|ptrdiff_t|pid_t|uid_t|std::byte|std::string_view|std::u32string_view)"
          r"(?:\s+(?:const|long|int))*")
CONSTANT_TYPE = re.compile(
    r"^(?:const\s+)?(?:" + SCALAR + r"|std::atomic<\s*(?:" + SCALAR + r"|[\w:]+\s*\*+|[\w:]+(?:<[^<>]*>)?\s*\*)\s*>|"
    r"(?:drosk::)?Atom<[^<>]*\*\s*>|std::atomic_\w+|"
    r"std::(?:mutex|once_flag)|[\w:<>, ]+\s*\*+(?:\s*const)?)\s*(?:const\s*)?$")
# A literal, a string, a constant name or a brace list of those.
LITERAL = re.compile(r"^[\s\w.+\-*/|&~<>!:'\",{}\[\]]*$")


def top_level_end(text, start):
    """The offset of the ';' that ends the statement beginning at start."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
        elif c == ";" and depth == 0:
            return i
        i += 1
    return len(text)


def split_declaration(decl):
    """(type, name, initialiser) of 'static ...;' with static dropped, or None for a function."""
    angle = paren = 0
    for i, c in enumerate(decl):
        if c == "<":
            angle += 1
        elif c == ">" and angle:
            angle -= 1
        elif angle:
            continue
        elif c in "={([;" or i == len(decl) - 1:
            head = decl[:i].rstrip()
            m = re.search(r"([A-Za-z_]\w*)$", head)
            if not m:
                return None
            name, kind = m.group(1), head[:m.start()].strip()
            rest = decl[i:].strip()
            if c == "(":
                # A call of a constructor, or a function's declaration.
                inner = rest[1:rest.find(")")] if ")" in rest else ""
                if (not inner.strip() or re.match(r"^\s*(?:const\s+)?[\w:]+(?:<[^()]*>)?\s*[&*]*\s*\w*\s*(?:,|$)",
                                                  inner) and not re.match(r"^\s*[\d\"']", inner)) and \
                        re.search(r"\)\s*(?:const|noexcept|override|->[^;]*)?\s*;?$", rest) and \
                        not re.search(r"[\"'\d]", inner):
                    if not inner.strip() or re.search(r"\b(?:int|char|bool|void|const|size_t)\b|[&*]", inner):
                        return None
            if not kind:
                return None
            return kind, name, rest
        elif c == "(":
            paren += 1
    return None


def is_constant(kind, init):
    kind = re.sub(r"\s+", " ", kind).strip()
    kind = re.sub(r"^(?:inline )", "", kind)
    init = init.rstrip(";").strip()
    if init.startswith("="):
        init = init[1:].strip()
    if init.startswith("["):  # an array: its bound, then its initialiser
        init = init[init.find("]") + 1:].strip().lstrip("=").strip()
    # A scalar type's functional cast of a literal is a literal.
    init = re.sub(r"(?:std::)?\b(?:u?int(?:8|16|32|64)_t|size_t|int|unsigned|long|bool)\s*\(", "(", init)
    literal = (not init) or (LITERAL.match(init.replace("(", " ").replace(")", " ")) is not None and
                             not re.search(r"[\w>]\s*[({]", init.lstrip("{")) and not re.search(r"\bnew\b", init) and
                             "[" not in init.lstrip("{"))
    if not literal:
        return False
    return bool(CONSTANT_TYPE.match(kind)) or kind.startswith(("const char", "char")) or \
        re.match(r"^(?:const )?std::array<\s*(?:" + SCALAR + r"|const char\s*\*)\s*,", kind) is not None


def scopes(text):
    """For each '{' offset, whether it opens a block (a function body or a block within one)."""
    kinds, stack, start = {}, [], 0
    for i, c in enumerate(text):
        if c == "{":
            head = text[start:i]
            head = head[max(head.rfind(";"), head.rfind("}"), head.rfind("{")) + 1:]
            if stack and stack[-1][0] == "block":
                kind = "block"
            elif re.search(r"\bnamespace\b[^;{}()]*$", head) or re.search(r"extern\s+\"C\"\s*$", head):
                kind = "ns"
            elif re.search(r"\b(?:class|struct|union|enum)\b[^;{}()]*$", head) and not re.search(r"=\s*$", head):
                kind = "class"
            elif re.search(r"[)\]]\s*(?:const|noexcept(?:\([^()]*\))?|override|final|mutable|&|&&|"
                           r"->\s*[^;{}]*|\s)*$", head) or re.search(r"\b(?:try|do|else)\s*$", head):
                kind = "block"
            else:
                kind = "init"  # a brace initialiser at namespace or class scope
            stack.append((kind, i))
            kinds[i] = kind
            start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            start = i + 1
        elif c == ";":
            start = i + 1
    return kinds


def enclosing_function(text, offset, kinds):
    """The name of the outermost function whose body holds text[offset]."""
    depth_stack = []
    for i in range(offset):
        c = text[i]
        if c == "{":
            depth_stack.append(i)
        elif c == "}" and depth_stack:
            depth_stack.pop()
    for brace in depth_stack:
        if kinds.get(brace) == "block":
            head = text[max(text.rfind(";", 0, brace), text.rfind("}", 0, brace), text.rfind("{", 0, brace)) + 1:brace]
            while True:  # template argument lists out: their parentheses are no parameter list
                shorter = re.sub(r"<[^<>;{}]*>", "", head)
                if shorter == head:
                    break
                head = shorter
            head = re.sub(r"\boperator\s*\(\s*\)", "operator_call", head)
            paren = head.find("(")
            m = re.search(r"([A-Za-z_~]\w*)\s*(?:<[^()]*>)?\s*$", head[:paren] if paren >= 0 else head)
            return m.group(1) if m else "?"
    return None


STATIC = re.compile(r"(?:(?<=[;{}])|(?<=^))(?P<lead>\s*)static\b")
# The makers at load: DROSK_MAKE_AT_LOAD(expression), or (where drosk is not
# at hand, as in brisk) a namespace-scope flag made by the expression.
MAKE_AT_LOAD = re.compile(r"\bDROSK_MAKE_AT_LOAD\s*\(\s*(?P<what>(?:[^;(){}]|\((?:[^()]|\([^()]*\))*\)|\{(?:[^{}]|\{(?:[^{}]|\{[^{}]*\})*\})*\})*)\)\s*;|"
                          r"(?:\[\[maybe_unused\]\]\s*)?(?:(?:inline|static)\s+)*const\s+bool\s+\w+\s*=\s*"
                          r"\((?P<flag>[^;]*),\s*true\)\s*;")


def scan(root, libraries=LIBRARIES):
    """(statics, at_load): each non-constant function-local static (path, line, name, function, kind,
    initialiser) and each file's DROSK_MAKE_AT_LOAD uses {path: [(line, text)]}."""
    files = []
    for library, subs in libraries:
        for sub in subs:
            for dirpath, _, names in os.walk(os.path.join(root, library, sub)):
                for name in names:
                    if name.endswith((".h", ".cpp", ".hpp", ".cc")):
                        files.append(os.path.join(dirpath, name))
    files.sort()
    statics, at_load = [], {}
    for path in files:
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as f:
            text = strip(f.read())
        # Preprocessor lines out (a macro's body is not a scope of its own here).
        text = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        kinds = scopes(text)
        if not rel.endswith("MakeAtLoad.h"):
            found = [(m.start(), m.group("what") or m.group("flag"), m.group("what") is not None)
                     for m in MAKE_AT_LOAD.finditer(text)]
            if found:
                at_load[rel] = found
        stack = []
        opens = []
        for i, c in enumerate(text):
            if c == "{":
                stack.append(i)
            elif c == "}" and stack:
                stack.pop()
            opens.append(stack[-1] if stack else None)
        # Only a maker at namespace scope runs at load.
        if rel in at_load:
            at_load[rel] = [(line_of(text, at), what, macro) for at, what, macro in at_load[rel]
                            if opens[at] is None or kinds.get(opens[at]) != "block"]
        for m in STATIC.finditer(text):
            at = m.end() - len("static")
            inner = opens[at] if at < len(opens) else None
            if inner is None or kinds.get(inner) != "block":
                continue
            end = top_level_end(text, m.end())
            decl = re.sub(r"\s+", " ", text[m.end():end + 1]).strip()
            if re.match(r"^(?:constexpr|constinit|thread_local|inline\s+constexpr|const\s+constexpr)\b", decl) or \
                    re.search(r"\bthread_local\b", decl.split("=")[0]) or decl.startswith(("_assert", "_cast")):
                continue
            parts = split_declaration(decl)
            if parts is None:
                continue
            kind, name, init = parts
            if is_constant(kind, init):
                continue
            statics.append((rel, line_of(text, at), name, enclosing_function(text, at, kinds), kind,
                            init[:80]))
    return statics, at_load


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.environ.get("QLIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(here))
    statics, at_load = scan(root)
    table = {(path, name): reason for path, name, reason in STATICS}
    used, used_load = set(), set()
    failures, census = [], []
    for path, line, name, function, kind, init in statics:
        key = (path, name)
        loads = [(ln, what) for ln, what, _ in at_load.get(path, [])
                 if function and re.search(r"\b%s\b" % re.escape(function), what)]
        if loads:
            used_load.update((path, ln) for ln, _ in loads)
            census.append("%s:%d %s in %s(): made at load" % (path, line, name, function))
            if key in table:
                used.add(key)
                if not isinstance(table[key], Via):
                    failures.append("%s:%d %s is made at load but also in the table" % (path, line, name))
        elif isinstance(table.get(key), Via):
            reason = table[key]
            loads = [(ln, what) for ln, what, _ in at_load.get(path, []) if reason.expression in re.sub(r"\s+", "", what)]
            if not loads:
                failures.append("%s:%d %s: no maker at load in the file calls %s" % (path, line, name, reason.expression))
            used_load.update((path, ln) for ln, _ in loads)
            used.add(key)
            census.append("%s:%d %s in %s(): %s" % (path, line, name, function, reason))
        elif key in table:
            used.add(key)
            census.append("%s:%d %s in %s(): %s" % (path, line, name, function, table[key]))
        else:
            failures.append("%s:%d static %s %s in %s() (%s): neither made at load nor in the table with a "
                            "reason" % (path, line, kind, name, function, init))
    for key in sorted(set(table) - used):
        failures.append("table entry %s %s matches no function-local static" % key)
    for path, uses in sorted(at_load.items()):
        for ln, what, macro in uses:
            if macro and (path, ln) not in used_load:
                failures.append("%s:%d DROSK_MAKE_AT_LOAD(%s) names no function holding a static" % (path, ln, what))

    if "--print" in sys.argv:
        print("\n".join(census))
        for library, _ in LIBRARIES + [("all", ())]:
            mine = [s for s in census if library == "all" or s.startswith(library + "/")]
            loaded = sum(1 for s in mine if s.endswith(": made at load") or ": made at load through" in s)
            constant = sum(1 for s in mine if s.endswith(CONSTANT))
            print("%s: %d function-local statics whose initialiser is not plainly a constant: %d made at load, "
                  "%d constant after all, %d with another reason" %
                  (library, len(mine), loaded, constant, len(mine) - loaded - constant))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
