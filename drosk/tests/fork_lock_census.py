#!/usr/bin/env python3
"""The census of what a forked child of a program of ours may meet locked.

Reads every header and source of the native libraries (drosk/, tarn/,
brisk/ and the addons in native/) and finds each lock-like object they
declare (a member, a static or a variable, made in place, on the heap or
inside a holder: mutexes, shared mutexes, the library's shared mutex and
spin lock, once flags, condition variables, semaphores, Synchronized
values and the mutex they carry, and aliases of any of these) and every
call into the C library's own locked state (time-zone conversion, the
environment, error texts, the dynamic loader, name resolution, ...).

Each one must be a fork-aware kind (drosk/synchronization/ForkAwareMutex.h,
or an alias of one), or appear in the table below with the reason a child
cannot meet it held. The census fails on an unclassified lock or call, and
on a table entry that matches nothing (the table stays true). With
--print it lists the whole census and its figures per library.

Standard library only; run from the source tree or with QLIX_SOURCE_DIR.
"""

import os
import re
import sys

# ---------------------------------------------------------------- the table
#
# (file under the project's root, name of the object or the C function,
# reason). A file and name pair covers every declaration of that name in
# that file, or every call of that function there.

OWN_FORK_HANDLER = ("taken by its owner's own fork handler before the fork and given back after it "
                    "in parent and child")

LOCKS = [
    # The fork machinery itself.
    ("drosk/src/system/AtFork.cpp", "mutex",
     "the list of fork-aware locks: held by the forking thread from the preparation to the end of the "
     "fork, let go in parent and child"),
    ("drosk/include/drosk/system/AtFork.h", "mutex_",
     "the fork handlers' registry: locked by the fork's preparation and unlocked by the parent or child "
     "step; a registration or removal allocates and frees outside it, so its holders are a few steps "
     "from its end"),
    # Locks their owners take around the fork.
    ("drosk/include/drosk/observer/detail/ObserverManager.h", "mutex_",
     "the observer queues: the manager's fork handler takes them before the fork, up to the fork's "
     "bound, and never refuses; the child queues their items again, or, for a queue the fork went on "
     "without, leaves its items and makes its lock anew over the old one"),
    ("drosk/include/drosk/observer/detail/ObserverManager.h", "cv_",
     "the observer queues' wake-up: renewed in the child (a new object over the old)"),
    ("drosk/include/drosk/observer/detail/ObserverManager.h", "versionLock_",
     "the observer manager's version lock: its holds travel with queued refreshes, so the manager's own "
     "child handler resets it to the forking thread's holds plus the queued refreshes' shares"),
    ("drosk/src/observer/Observer.cpp", "mutex",
     "the observables' resume links: the observer manager's fork handler takes it before the fork, up "
     "to the fork's bound; the child walks the links forward (whole at every step of a change) and lets "
     "it go, or makes it anew when the fork went on without it"),
    ("drosk/include/drosk/logging/AsyncLogWriter.h", "mutex_",
     "an asynchronous log writer's state: its fork handler (preFork) takes it up to the fork's bound, "
     "without stopping the I/O thread, and gives it back after; a child the fork went on without it "
     "leaves the queues and makes the lock anew over the old one"),
    ("drosk/include/drosk/logging/AsyncLogWriter.h", "messageReady_",
     "an asynchronous log writer's wake-up: waited on only by its I/O thread; the child makes it anew "
     "over the old one and starts an I/O thread of its own"),
    ("drosk/include/drosk/logging/AsyncLogWriter.h", "ioDone_",
     "an asynchronous log writer's flush wake-up: its waiters in the parent never leave it, so the child "
     "makes it anew over the old one"),
    ("drosk/src/synchronization/Futex.cpp", "mutex",
     "a futex wait bucket of the emulated futex: the child empties every bucket and makes its lock "
     "anew over the old one"),
    ("drosk/src/synchronization/Futex.cpp", "cond",
     "a futex wait bucket's wake-up: made anew in the child with its bucket"),
    # Once flags of the C++ library.
    ("drosk/src/concurrency/Random.cpp", "once",
     "std::once_flag is the C library's once control, which carries the fork generation: a child "
     "runs again an initialisation that a thread it lacks left in progress"),
    ("drosk/src/io/async/AsyncStack.cpp", "once",
     "std::once_flag is the C library's once control, which carries the fork generation: a child "
     "runs again an initialisation that a thread it lacks left in progress"),
    ("drosk/include/drosk/io/async/IoLoop.h", "virtualLoopOnce_",
     "std::once_flag is the C library's once control, which carries the fork generation: a child "
     "runs again an initialisation that a thread it lacks left in progress"),
    # Locks a child cannot take while a thread it lacks holds them.
    ("drosk/include/drosk/fibers/FiberScheduler.h", "m_",
     "a simple loop controller's wake-up flag: its manager's fibers run only on the thread in loop(), "
     "and a controller is driven by that one thread; a child has no thread of a parent's controller"),
    ("drosk/include/drosk/fibers/FiberScheduler.h", "cv_",
     "a simple loop controller's wake-up, waited on by the thread in loop() only (see m_)"),
    ("drosk/src/io/async/IoLoop.cpp", "done",
     "a local of a call that waits for its loop to run a task: only that call waits on it, on the "
     "calling thread, and a child never waits on one of a thread it lacks"),
]

BRISK_POOL = ("a worker pool's lock or wake-up: brisk depends on nothing but the standard library, so it has "
              "no fork-aware kind; the pool records the fork generation it belongs to, and its first use in a "
              "forked child makes both anew over the old ones, drops the parent's queue and starts threads of "
              "its own")
BRISK_WORKER_COMPRESSOR = ("a worker compressor's lock or wake-up (its buffers, contexts, jobs and serial step): the "
                           "compressor records the fork generation it belongs to, and its first use in a forked "
                           "child makes every one anew over the old ones and ends with an error the jobs that "
                           "had not ended at the fork")
ADDON = ("an addon's own state: the addons run inside Node, which starts a process only by spawning it (the "
         "child runs no code of ours before it executes its program), and the addons start theirs with "
         "posix_spawn; no forked child of a process that loads them runs their code")

LOCKS += [
    ("brisk/src/threads/thread_pool.cpp", "mutex", BRISK_POOL),
    ("brisk/src/threads/thread_pool.cpp", "pop_cond", BRISK_POOL),
    ("brisk/src/compress/parallel.cpp", "mutex", BRISK_WORKER_COMPRESSOR),
    ("brisk/src/compress/parallel.cpp", "cond", BRISK_WORKER_COMPRESSOR),
    ("brisk/src/compress/parallel.cpp", "window_mutex", BRISK_WORKER_COMPRESSOR),
    ("brisk/src/compress/parallel.cpp", "window_cond", BRISK_WORKER_COMPRESSOR),
    ("native/src/TessarineNative/StreamInlet.h", "mutex_", ADDON),
    ("native/src/TessarineNative/StreamInlet.h", "condition_", ADDON),
    ("native/src/TessarineNative/addon/Interface.cpp", "mutex", ADDON),
    ("native/src/TessarineNative/media/VideoSession.cpp", "mutex", ADDON),
    ("native/src/TessarineNative/media/VideoSession.h", "fetchMutex_", ADDON),
    ("native/src/TessarineNative/media/VideoSnapshot.h", "mutex_", ADDON),
    ("native/src/TessarineNative/media/VideoSnapshot.h", "condition_", ADDON),
    ("native/src/TessarineNative/service/RivetDeviceClient.cpp", "mutex", ADDON),
    ("native/src/TessarineNative/state/ServiceSession.cpp", "mutex", ADDON),
    ("native/src/TessarineNative/state/SessionEnvironment.h", "mutex_", ADDON),
]

ERROR_TEXT = ("an error's text, made by the C library's strerror_r when the error is made or read; the "
              "C library takes its message-catalogue locks shared only, and nothing in the library "
              "takes them exclusively, so a hold of a thread the child lacks does not block the child")

NAME_SERVICE = ("name resolution, which cannot be made short (it waits on the network): the C library "
                "resets its name-service database lock in a forked child and holds its resolver "
                "configuration lock only over the few steps that read the configuration, never across "
                "the network wait; that narrow window is the one left")

C_CALLS = [
    ("drosk/src/system/LocalTime.cpp", "localtime_r",
     "the one conversion of the library, under a short fork-aware lock that the forking thread takes "
     "across the fork: no thread of the process is inside the C library's time-zone lock at the fork"),
    ("drosk/src/system/ThreadId.cpp", "getenv",
     "reads the environment without the C library's environment lock (only setenv, unsetenv and "
     "putenv take it, and the library calls none of them)"),
    ("drosk/src/system/CacheLocality.cpp", "strerror",
     "an error text made while the cache topology is read at start-up, before any thread of the "
     "library exists; the C library's message catalogue is only read-locked"),
    ("drosk/src/io/async/IoLoop.cpp", "strerror",
     "an error text on a failed loop call; the C library takes its message-catalogue locks shared "
     "only, and nothing in the library takes them exclusively, so a lost reader does not block a "
     "child"),
    ("drosk/src/io/async/EventHandler.cpp", "strerror",
     "an error text on a failed event registration; the C library takes its message-catalogue locks "
     "shared only, and nothing in the library takes them exclusively"),
    ("drosk/src/fibers/GuardPageAllocator.cpp", "strerror",
     "an error text on a failed stack mapping; the C library takes its message-catalogue locks shared "
     "only, and nothing in the library takes them exclusively"),
    ("drosk/src/fibers/GuardPageAllocator.cpp", "dlsym",
     "looks up the previous signal-handler entry once, when the fibers' overflow handler is installed; "
     "the C library resets the dynamic loader's lock in a forked child"),
    ("drosk/src/SocketAddress.cpp", "getaddrinfo", NAME_SERVICE),
    ("drosk/src/SocketAddress.cpp", "getnameinfo", NAME_SERVICE),
    ("drosk/src/IPAddress.cpp", "getaddrinfo",
     "numeric conversion only (AI_NUMERICHOST): no name service is consulted"),
    ("drosk/src/Demangle.cpp", "__cxa_demangle",
     "the C++ runtime's demangler keeps no lock (it allocates through malloc, which the C library "
     "makes fork-safe)"),
    ("drosk/src/Singleton.cpp", "atexit",
     "registers the destruction at exit under a short fork-aware lock that the forking thread takes "
     "across the fork: no thread is inside the C library's exit-handler lock at the fork"),
    ("drosk/src/SocketAddress.cpp", "generic_category", ERROR_TEXT),
    ("drosk/src/SocketAddress.cpp", "system_category", ERROR_TEXT),
    ("drosk/src/String.cpp", "system_category", ERROR_TEXT),
    ("drosk/src/concurrency/Random.cpp", "system_category", ERROR_TEXT),
    ("drosk/src/concurrency/ThreadLocal.cpp", "generic_category", ERROR_TEXT),
    ("drosk/src/io/async/IoSocket.cpp", "system_category", ERROR_TEXT),
    ("drosk/src/system/FileUtil.cpp", "generic_category", ERROR_TEXT),
    ("drosk/src/system/AtFork.cpp", "pthread_atfork",
     "installs the fork hooks once, at load time, before any thread of the library exists"),
    ("tarn/src/transport/RpcTransportError.cpp", "strerror_r", ERROR_TEXT),
    ("brisk/src/threads/thread_pool.cpp", "pthread_atfork",
     "installs the fork count once, when the first pool is made; its child handler only adds one to an "
     "atomic counter"),
    ("native/src/TessarineNative/launch/AdbCommand.cpp", "generic_category", ADDON),
]

# Calls of that name in that file that are not the C library's.
NOT_THE_C_LIBRARY = {
    ("drosk/src/system/CacheLocality.cpp", "system"),  # a function-pointer parameter to CpuCacheTopology::system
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


# The libraries read, and their folders of sources.
LIBRARIES = [
    ("drosk", ("include", "src")),
    ("tarn", ("include", "src")),
    ("brisk", ("include", "src")),
    ("native", ("src",)),
]

HOLDER = r"(?:std::)?(?:unique_ptr|shared_ptr|optional|array|vector|deque|list)"


def statement_name(text, offset):
    """The variable a heap-made object at text[offset] is given to, or None."""
    start = max(text.rfind(c, 0, offset) for c in ";{}") + 1
    m = re.search(r"(\w+)\s*=\s*$", text[start:offset])
    return m.group(1) if m else None


def scan(root, libraries=LIBRARIES):
    """(locks, calls): each lock (path, line, name, type, fork-aware), each call (path, line, name),
    the paths relative to root."""
    files = []
    for library, subs in libraries:
        for sub in subs:
            for dirpath, _, names in os.walk(os.path.join(root, library, sub)):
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
    any_lock = r"(?:" + PLAIN_LOCK_TYPE.replace("?P<onceMutex>", "?:") + r"|" + aware_type + r")"

    # Aliases of the other lock types and of Synchronized values: a
    # declaration of the alias is a declaration of what it names.
    lock_aliases = {}
    other_alias = re.compile(r"\busing\s+(?P<alias>\w+)\s*=\s*(?:(?P<lock>" + any_lock +
                             r")\s*;|(?:drosk::)?Synchronized\s*(?=<))")
    for text in texts.values():
        for m in other_alias.finditer(text):
            if m.group("alias") in aware_names or re.match(r"^(?:" + any_lock + r")$", m.group("alias")):
                continue  # a name the scanner knows already (the library's own lock types)
            if m.group("lock"):
                lock_aliases[m.group("alias")] = (m.group("lock"), bool(aware_re.match(m.group("lock"))))
                continue
            args, _ = template_args(text, m.end())
            if args is None:
                continue
            mutex = args[1] if len(args) > 1 else "SharedMutex"
            lock_aliases[m.group("alias")] = ("Synchronized<…, %s>" % mutex, bool(aware_re.match(mutex)))

    plain_decl = re.compile(LEAD + r"(?P<type>" + PLAIN_LOCK_TYPE + r")" + DECL_TAIL)
    aware_decl = re.compile(LEAD + r"(?P<type>" + aware_type + r")" + DECL_TAIL)
    synchronized = re.compile(LEAD + r"(?:drosk::)?Synchronized\s*(?=<)")
    alias_decl = (re.compile(LEAD + r"(?:\w+::)*(?P<alias>" + "|".join(sorted(lock_aliases)) +
                             r")(?:\s*<[^;]*?>)?" + DECL_TAIL) if lock_aliases else None)
    held_decl = re.compile(LEAD + HOLDER + r"\s*<\s*(?P<type>" + any_lock + r")\s*(?:,[^;<>]*)?>" + DECL_TAIL)
    heap_made = re.compile(r"\bnew\s+(?P<type>" + any_lock + r")\s*[({;]")

    locks, calls = [], []
    for rel, text in texts.items():
        for m in plain_decl.finditer(text):
            kind = m.group("type")
            aware = bool(m.group("onceMutex")) and bool(aware_re.match(m.group("onceMutex").strip()))
            locks.append((rel, line_of(text, m.start()), m.group("name"), kind, aware))
        for m in aware_decl.finditer(text):
            locks.append((rel, line_of(text, m.start()), m.group("name"), m.group("type"), True))
        if alias_decl is not None:
            for m in alias_decl.finditer(text):
                kind, aware = lock_aliases[m.group("alias")]
                locks.append((rel, line_of(text, m.start()), m.group("name"), "%s = %s" % (m.group("alias"), kind),
                              aware))
        for m in held_decl.finditer(text):
            locks.append((rel, line_of(text, m.start()), m.group("name"), "held " + m.group("type"),
                          bool(aware_re.match(m.group("type")))))
        for m in heap_made.finditer(text):
            name = statement_name(text, m.start()) or "new " + m.group("type")
            locks.append((rel, line_of(text, m.start()), name, "new " + m.group("type"),
                          bool(aware_re.match(m.group("type")))))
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
    root = os.environ.get("QLIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(here))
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
        for library, _ in LIBRARIES + [("all", ())]:
            mine = [lock for lock in locks if library == "all" or lock[0].startswith(library + "/")]
            aware = sum(1 for lock in mine if lock[4])
            n_calls = sum(1 for call in calls if library == "all" or call[0].startswith(library + "/"))
            print("%s: %d locks (%d fork-aware, %d with a reason), %d C library calls" %
                  (library, len(mine), aware, len(mine) - aware, n_calls))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
