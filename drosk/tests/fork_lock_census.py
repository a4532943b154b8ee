#!/usr/bin/env python3
"""The census of what a forked child of a drosk program may meet locked.

Reads every header and source of drosk/ and finds each lock-like object it
declares (a member, a static or a variable: mutexes, shared mutexes, the
library's shared mutex and spin lock, once flags, condition variables,
semaphores, Synchronized values and the mutex they carry) and every call
into the C library's own locked state (time-zone conversion, the
environment, error texts, the dynamic loader, name resolution, ...).

Each one must be a fork-aware kind (drosk/synchronization/ForkAwareMutex.h,
or an alias of one), or appear in the table below with the reason a child
cannot meet it held. The census fails on an unclassified lock or call, and
on a table entry that matches nothing (the table stays true). With
--print it lists the whole census.

Standard library only; run from the source tree or with QLIX_SOURCE_DIR.
"""

import os
import re
import sys

# ---------------------------------------------------------------- the table
#
# (file under drosk/, name of the object or the C function, reason). A file
# and name pair covers every declaration of that name in that file, or every
# call of that function there.

OWN_FORK_HANDLER = ("taken by its owner's own fork handler before the fork and given back after it "
                    "in parent and child")

LOCKS = [
    # The fork machinery itself.
    ("src/system/AtFork.cpp", "mutex",
     "the list of fork-aware locks: held by the forking thread from the preparation to the end of the "
     "fork, let go in parent and child"),
    ("include/drosk/system/AtFork.h", "mutex_",
     "the fork handlers' registry: locked by the fork's preparation and unlocked by the parent or child "
     "step"),
    # Locks their owners take around the fork.
    ("include/drosk/observer/detail/ObserverManager.h", "mutex_",
     "the observer queues: the manager's fork handler takes them before the fork; the child renews "
     "them and queues their items again"),
    ("include/drosk/observer/detail/ObserverManager.h", "cv_",
     "the observer queues' wake-up: renewed in the child (a new object over the old)"),
    ("include/drosk/observer/detail/ObserverManager.h", "versionLock_",
     "the observer manager's version lock: its holds travel with queued refreshes, so the manager's own "
     "child handler resets it to the forking thread's holds plus the queued refreshes' shares"),
    ("src/observer/Observer.cpp", "mutex",
     "the observables' resume links: the observer manager's fork handler takes it before the fork, the "
     "child walks the links and lets it go"),
    ("include/drosk/logging/AsyncLogWriter.h", "mutex_",
     "an asynchronous log writer's state: its fork handler (preFork) takes it and stops the I/O thread "
     "before the fork, and gives it back after"),
    ("include/drosk/logging/AsyncLogWriter.h", "messageReady_",
     "an asynchronous log writer's wake-up: waited on only by its I/O thread, which the writer's fork "
     "handler stops before the fork and starts again after"),
    ("include/drosk/logging/AsyncLogWriter.h", "ioDone_",
     "an asynchronous log writer's flush wake-up: used under the writer's lock, which its fork handler "
     "holds across the fork"),
    ("src/synchronization/Futex.cpp", "mutex",
     "a futex wait bucket of the emulated futex: the child empties every bucket and makes its lock "
     "anew over the old one"),
    ("src/synchronization/Futex.cpp", "cond",
     "a futex wait bucket's wake-up: made anew in the child with its bucket"),
    # Once flags of the C++ library.
    ("src/concurrency/Random.cpp", "once",
     "std::once_flag is the C library's once control, which carries the fork generation: a child "
     "runs again an initialisation that a thread it lacks left in progress"),
    ("src/io/async/AsyncStack.cpp", "once",
     "std::once_flag is the C library's once control, which carries the fork generation: a child "
     "runs again an initialisation that a thread it lacks left in progress"),
    ("include/drosk/io/async/IoLoop.h", "virtualLoopOnce_",
     "std::once_flag is the C library's once control, which carries the fork generation: a child "
     "runs again an initialisation that a thread it lacks left in progress"),
    # Locks a child cannot take while a thread it lacks holds them.
    ("include/drosk/fibers/FiberScheduler.h", "m_",
     "a simple loop controller's wake-up flag: its manager's fibers run only on the thread in loop(), "
     "and a controller is driven by that one thread; a child has no thread of a parent's controller"),
    ("include/drosk/fibers/FiberScheduler.h", "cv_",
     "a simple loop controller's wake-up, waited on by the thread in loop() only (see m_)"),
    ("src/io/async/IoLoop.cpp", "done",
     "a local of a call that waits for its loop to run a task: only that call waits on it, on the "
     "calling thread, and a child never waits on one of a thread it lacks"),
    ("include/drosk/concurrency/ThreadIdSet.h", "threadExitGuard_",
     "held shared by a collection of a pool's thread ids, taken exclusively only by a pool thread "
     "leaving its pool; a child has no thread of a parent's pool, and a shared hold left by a lost "
     "thread does not block the child's own shared holds"),
]

ERROR_TEXT = ("an error's text, made by the C library's strerror_r when the error is made or read; the "
              "C library takes its message-catalogue locks shared only, and nothing in the library "
              "takes them exclusively, so a hold of a thread the child lacks does not block the child")

NAME_SERVICE = ("name resolution, which cannot be made short (it waits on the network): the C library "
                "resets its name-service database lock in a forked child and holds its resolver "
                "configuration lock only over the few steps that read the configuration, never across "
                "the network wait; that narrow window is the one left")

C_CALLS = [
    ("src/system/LocalTime.cpp", "localtime_r",
     "the one conversion of the library, under a short fork-aware lock that the forking thread takes "
     "across the fork: no thread of the process is inside the C library's time-zone lock at the fork"),
    ("src/system/ThreadId.cpp", "getenv",
     "reads the environment without the C library's environment lock (only setenv, unsetenv and "
     "putenv take it, and the library calls none of them)"),
    ("src/system/CacheLocality.cpp", "strerror",
     "an error text made while the cache topology is read at start-up, before any thread of the "
     "library exists; the C library's message catalogue is only read-locked"),
    ("src/io/async/IoLoop.cpp", "strerror",
     "an error text on a failed loop call; the C library takes its message-catalogue locks shared "
     "only, and nothing in the library takes them exclusively, so a lost reader does not block a "
     "child"),
    ("src/io/async/EventHandler.cpp", "strerror",
     "an error text on a failed event registration; the C library takes its message-catalogue locks "
     "shared only, and nothing in the library takes them exclusively"),
    ("src/fibers/GuardPageAllocator.cpp", "strerror",
     "an error text on a failed stack mapping; the C library takes its message-catalogue locks shared "
     "only, and nothing in the library takes them exclusively"),
    ("src/fibers/GuardPageAllocator.cpp", "dlsym",
     "looks up the previous signal-handler entry once, when the fibers' overflow handler is installed; "
     "the C library resets the dynamic loader's lock in a forked child"),
    ("src/SocketAddress.cpp", "getaddrinfo", NAME_SERVICE),
    ("src/SocketAddress.cpp", "getnameinfo", NAME_SERVICE),
    ("src/IPAddress.cpp", "getaddrinfo",
     "numeric conversion only (AI_NUMERICHOST): no name service is consulted"),
    ("src/Demangle.cpp", "__cxa_demangle",
     "the C++ runtime's demangler keeps no lock (it allocates through malloc, which the C library "
     "makes fork-safe)"),
    ("src/Singleton.cpp", "atexit",
     "registers the destruction at exit under a short fork-aware lock that the forking thread takes "
     "across the fork: no thread is inside the C library's exit-handler lock at the fork"),
    ("src/SocketAddress.cpp", "generic_category", ERROR_TEXT),
    ("src/SocketAddress.cpp", "system_category", ERROR_TEXT),
    ("src/String.cpp", "system_category", ERROR_TEXT),
    ("src/concurrency/Random.cpp", "system_category", ERROR_TEXT),
    ("src/concurrency/ThreadLocal.cpp", "generic_category", ERROR_TEXT),
    ("src/io/async/IoSocket.cpp", "system_category", ERROR_TEXT),
    ("src/system/FileUtil.cpp", "generic_category", ERROR_TEXT),
    ("src/system/AtFork.cpp", "pthread_atfork",
     "installs the fork hooks once, at load time, before any thread of the library exists"),
]

# Calls of that name in that file that are not the C library's.
NOT_THE_C_LIBRARY = {
    ("src/system/CacheLocality.cpp", "system"),  # a function-pointer parameter to CpuCacheTopology::system
}

# ---------------------------------------------------------------- the scanner

PLAIN_LOCK_TYPE = (
    r"(?:std::(?:recursive_timed_|recursive_|timed_)?mutex"
    r"|std::shared_(?:timed_)?mutex"
    r"|std::condition_variable(?:_any)?"
    r"|std::once_flag"
    r"|(?:drosk::)?once_flag"
    r"|(?:drosk::)?basic_once_flag<(?P<onceMutex>[^;<>]*)>"
    r"|(?:drosk::)?SharedMutex(?:ReaderPriority|WritePriority|SuppressTSAN)?"
    r"|(?:drosk::)?SharedMutexImpl<[^;]*?>"
    r"|(?:drosk::)?(?:Tiny|Micro|Pico)?SpinLock"
    r"|pthread_(?:mutex|rwlock|spinlock|cond)_t"
    r"|sem_t"
    r"|std::(?:counting|binary)_semaphore(?:<[^;<>]*>)?)"
)
FORK_AWARE_TYPE = (
    r"(?:(?:drosk::)?(?:Short)?ForkAware(?:Shared)?Mutex\w*"
    r"|(?:drosk::)?BasicForkAwareMutex<[^;<>]*>"
    r"|(?:drosk::)?ForkAwareSharedMutexImpl<[^;]*?>)"
)
# An initialiser may hold one level of braces or parentheses of its own
# (a lock made with its repair function, say).
INIT = r"(?:[^;{}()]|\{[^;{}]*\}|\([^;{}]*\))*"
DECL_TAIL = r"\s+(?P<name>[A-Za-z_]\w*)\s*(?:\{" + INIT + r"\}|=[^;{}]*|\(" + INIT + r"\))?\s*;"
# Not inside template arguments, after a scope or in a parameter list.
LEAD = r"(?<![\w:<,&*(])"

C_FUNCTIONS = [
    "localtime_r", "localtime", "gmtime_r", "gmtime", "mktime", "timegm", "tzset", "strftime",
    "ctime", "ctime_r", "asctime", "asctime_r",
    "getenv", "secure_getenv", "setenv", "unsetenv", "putenv", "clearenv",
    "strerror", "strerror_r", "strerror_l", "strsignal",
    "dlopen", "dlsym", "dlvsym", "dlclose", "dladdr", "dlerror", "dl_iterate_phdr",
    "getaddrinfo", "getnameinfo", "gethostbyname", "gethostbyname_r", "gethostbyaddr",
    "getpwnam", "getpwuid", "getpwnam_r", "getpwuid_r", "getgrnam", "getgrgid",
    "setlocale", "newlocale", "uselocale", "iconv_open",
    "backtrace", "backtrace_symbols", "backtrace_symbols_fd", "__cxa_demangle",
    "popen", "system", "syslog", "openlog", "gettext", "dgettext", "dcgettext",
    "atexit", "at_quick_exit", "pthread_atfork",
    # An error's text comes from the C library's strerror_r.
    "system_category", "generic_category",
]
C_CALL = re.compile(r"(?P<qual>\b\w+::|::)?\b(?P<name>" + "|".join(map(re.escape, C_FUNCTIONS)) +
                    r")\s*\(")


def strip(text):
    """Comments and literals blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == '"' or c == "'":
            if c == '"' and i > 0 and text[i - 1] == "R":
                m = re.match(r'"([^(\s]*)\(', text[i:])
                end = text.find(")" + (m.group(1) if m else "") + '"', i)
                j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            else:
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
            out.append(c + "".join(ch if ch == "\n" else " " for ch in text[i + 1:j - 1]) + c if j - i >= 2
                       else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def template_args(text, start):
    """The top-level arguments of the template list opening at text[start] == '<', and its end."""
    depth, args, cur, i = 0, [], [], start
    while i < len(text):
        c = text[i]
        if c == "<":
            depth += 1
            if depth > 1:
                cur.append(c)
        elif c == ">":
            depth -= 1
            if depth == 0:
                args.append("".join(cur).strip())
                return args, i + 1
            cur.append(c)
        elif c == "," and depth == 1:
            args.append("".join(cur).strip())
            cur = []
        elif c == ";" or c == "{":
            return None, i
        else:
            cur.append(c)
        i += 1
    return None, i


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def scan(root):
    """(locks, calls): each lock (path, line, name, type, fork-aware), each call (path, line, name)."""
    files = []
    for sub in ("include", "src"):
        for dirpath, _, names in os.walk(os.path.join(root, sub)):
            for name in names:
                if name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    files.append(os.path.join(dirpath, name))
    files.sort()
    texts = {}
    for path in files:
        with open(path, encoding="utf-8") as f:
            texts[os.path.relpath(path, root)] = strip(f.read())

    # Aliases of the fork-aware kinds (using X = ...;) count as fork-aware.
    aware_names = set()
    alias = re.compile(r"\busing\s+(\w+)\s*=\s*" + FORK_AWARE_TYPE + r"\s*;")
    for text in texts.values():
        aware_names.update(m.group(1) for m in alias.finditer(text))
    aware_alias = r"(?:" + "|".join(sorted(aware_names)) + r")" if aware_names else r"(?!x)x"
    aware_type = r"(?:" + FORK_AWARE_TYPE + r"|" + aware_alias + r")"
    aware_re = re.compile(r"^(?:" + aware_type + r")$")
    plain_decl = re.compile(LEAD + r"(?P<type>" + PLAIN_LOCK_TYPE + r")" + DECL_TAIL)
    aware_decl = re.compile(LEAD + r"(?P<type>" + aware_type + r")" + DECL_TAIL)
    synchronized = re.compile(LEAD + r"(?:drosk::)?Synchronized\s*(?=<)")

    locks, calls = [], []
    for rel, text in texts.items():
        for m in plain_decl.finditer(text):
            kind = m.group("type")
            aware = bool(m.group("onceMutex")) and bool(aware_re.match(m.group("onceMutex").strip()))
            locks.append((rel, line_of(text, m.start()), m.group("name"), kind, aware))
        for m in aware_decl.finditer(text):
            locks.append((rel, line_of(text, m.start()), m.group("name"), m.group("type"), True))
        for m in synchronized.finditer(text):
            args, end = template_args(text, m.end())
            if args is None:
                continue
            d = re.match(r"\s+([A-Za-z_]\w*)\s*(?:\{[^;{}]*\}|=[^;{}]*)?\s*;", text[end:])
            if not d:
                continue
            mutex = args[1] if len(args) > 1 else "SharedMutex"
            locks.append((rel, line_of(text, m.start()), d.group(1), "Synchronized<…, %s>" % mutex,
                          bool(aware_re.match(mutex))))
        for m in C_CALL.finditer(text):
            qual = m.group("qual")
            if qual not in (None, "std::", "::", "abi::"):
                continue  # a function of our own or another namespace
            before = text[:m.start()].rstrip()
            if before.endswith((".", "->")):
                continue  # a member function
            # A declaration or definition of a function of that name is not a call.
            word = re.search(r"(\w+)$", before)
            if not qual and re.search(r"[\w>*&]$", before) and not (
                    word and word.group(1) in ("return", "else", "throw", "case", "co_return", "do")):
                continue
            if (rel, m.group("name")) in NOT_THE_C_LIBRARY:
                continue
            calls.append((rel, line_of(text, m.start()), m.group("name")))
    return locks, calls


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.environ.get("QLIX_SOURCE_DIR")
    root = os.path.join(source, "drosk") if source else os.path.dirname(here)
    locks, calls = scan(root)

    lock_table = {(path, name): reason for path, name, reason in LOCKS}
    call_table = {(path, name): reason for path, name, reason in C_CALLS}
    used_locks, used_calls = set(), set()
    failures = []
    census = []
    for path, line, name, kind, aware in locks:
        key = (path, name)
        if aware:
            census.append("%s:%d %s (%s): fork-aware" % (path, line, name, kind))
            if key in lock_table:
                used_locks.add(key)
                failures.append("%s:%d %s is fork-aware but also in the table" % (path, line, name))
        elif key in lock_table:
            used_locks.add(key)
            census.append("%s:%d %s (%s): %s" % (path, line, name, kind, lock_table[key]))
        else:
            failures.append("%s:%d %s (%s): neither a fork-aware kind nor in the table with a reason"
                            % (path, line, name, kind))
    for path, line, name in calls:
        key = (path, name)
        if key in call_table:
            used_calls.add(key)
            census.append("%s:%d %s(): %s" % (path, line, name, call_table[key]))
        else:
            failures.append("%s:%d %s(): a call into the C library's locked state, not in the table"
                            % (path, line, name))
    for key in sorted(set(lock_table) - used_locks):
        failures.append("table entry %s %s matches no lock" % key)
    for key in sorted(set(call_table) - used_calls):
        failures.append("table entry %s %s() matches no call" % key)

    if "--print" in sys.argv:
        print("\n".join(census))
        print("%d locks (%d fork-aware), %d C library calls" %
              (len(locks), sum(1 for lock in locks if lock[4]), len(calls)))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
