#!/usr/bin/env python3
"""The census of what a forked child of a program of ours may meet locked.

Reads every header and source of the native libraries (drosk/, tarn/,
brisk/ and the addons in native/) and finds each lock-like object they
declare (a member, a static or a variable, made in place, on the heap or
inside a holder: mutexes, shared mutexes, the library's shared mutex and
spin lock, once flags, condition variables, semaphores, Synchronized
values and the mutex they carry, atomic flags, the standard library's
atomic shared and weak pointers, which guard their value with a lock bit
of their own, and aliases of any of these) and every call into the C or
C++ library's own locked state (time-zone conversion, the environment,
error texts, the dynamic loader, name resolution, the free atomic
functions on shared pointers, which take a lock of the C++ library's, the
global locale, ...), and every stream, stream buffer or default locale
they make, which takes the C++ runtime's locale lock once the program has
set a global locale: each must be made inside the runtime's locale section
(drosk/system/AtFork.h) or appear in the table of streams with a reason.

A lock that a forked child makes anew over the old one (placement new,
or the log writer's renewInForkedChild) leaves the child with whatever the
old lock guarded, which a thread the child lacks may have left half
changed. Each such repair must appear in the table of repairs with what
the child does with that data.

Every other std::atomic<X> must hold a value the atomic updates without a
lock: a scalar or a pointer, a template parameter that a static_assert in
the same file requires to be always lock-free, or a type in the table of
atomic values with the reason it is lock-free.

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
              "its own (see the repairs)")
BRISK_WORKER_COMPRESSOR = ("a worker compressor's lock or wake-up (its buffers, contexts, jobs and serial step): the "
                           "compressor records the fork generation it belongs to, and its first use in a forked "
                           "child makes every one anew over the old ones and ends with an error the jobs that "
                           "had not ended at the fork (see the repairs)")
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

# Locks a forked child makes anew over the old ones, and what it does with
# what the old one guarded (file, name of the lock, what). A lock free at
# the fork guards whole data (every change ends before the release); one a
# lost thread held may guard data half changed.
BRISK_CACHES = ("the child tries the old lock first: a cache of buffers or the pool of contexts whose lock was held "
                "at the fork starts empty (what it held is left to the process), a job whose lock was held ends "
                "with an error, and a serial state whose lock was held breaks the frame under way")
REPAIRS = [
    ("drosk/include/drosk/observer/detail/ObserverManager.h", "mutex_",
     "made anew only when the fork went on without it: the queue's items are then left where they are, never "
     "read or freed, and an empty queue takes their place; the list of taken items is read forward only, which "
     "each of its changes keeps whole at every step"),
    ("drosk/include/drosk/observer/detail/ObserverManager.h", "cv_",
     "a wake-up, which guards no data of its own"),
    ("drosk/src/observer/Observer.cpp", "mutex",
     "made anew only when the fork went on without it: the resume links are read forward only, which each of "
     "their changes keeps whole at every step"),
    ("drosk/src/synchronization/Futex.cpp", "mutex",
     "every bucket of waiters starts empty: each waiter is a thread the child lacks"),
    ("drosk/src/logging/AsyncLogWriter.cpp", "mutex_",
     "made anew only when the fork went on without it, and then both queues with it; the parent's queued "
     "messages are dropped either way"),
    ("drosk/src/logging/AsyncLogWriter.cpp", "messageReady_", "a wake-up, which guards no data of its own"),
    ("drosk/src/logging/AsyncLogWriter.cpp", "ioDone_", "a wake-up, which guards no data of its own"),
    ("brisk/src/threads/thread_pool.cpp", "mutex",
     "the child tries the old lock first; the queue starts empty either way, and when the lock was held at the "
     "fork the array of thread handles (which a resize may have left half replaced) is left to the process "
     "and a new one takes its place"),
    ("brisk/src/threads/thread_pool.cpp", "pop_cond", "a wake-up, which guards no data of its own"),
    ("brisk/src/compress/parallel.cpp", "mutex", BRISK_CACHES),
    ("brisk/src/compress/parallel.cpp", "window_mutex", BRISK_CACHES),
    ("brisk/src/compress/parallel.cpp", "cond", "a wake-up, which guards no data of its own"),
    ("brisk/src/compress/parallel.cpp", "window_cond", "a wake-up, which guards no data of its own"),
]

# The value types of std::atomic, beyond scalars, pointers and asserted
# template parameters, that the atomic updates without a lock (type as
# written, reason). An atomic of a larger value takes a lock of the C++
# library's on every access.
ENUM = "an enumeration of one byte or one word: the atomic is lock-free"
FUNCTION_POINTER = "a function pointer: the atomic is lock-free"
ATOMIC_VALUES = [
    ("LogLevel", ENUM),
    ("State", ENUM + " (the futures' core state and a singleton's phase)"),
    ("std::thread::id", "the thread's handle, one word: the atomic is lock-free"),
    ("std::chrono::steady_clock::duration", "a count of one 64-bit word: the atomic is lock-free"),
    ("clock::rep", "a clock's count, one 64-bit word: the atomic is lock-free"),
    ("Clock::rep", "a clock's count, one 64-bit word: the atomic is lock-free"),
    ("detail::GuardMisuseReporter", FUNCTION_POINTER),
    ("detail::GetrandomFn", FUNCTION_POINTER),
    ("Getcpu::Func", FUNCTION_POINTER),
    ("Function", FUNCTION_POINTER),
    ("FlagsBackendFactory", FUNCTION_POINTER),
    ("LoggerRegistry::InternalWarningHandler", FUNCTION_POINTER),
    ("AsyncWriterMaker", FUNCTION_POINTER),
]

# Calls of that name in that file that are not the C library's.
# Streams and locales the libraries make, each made outside the C++
# runtime's locale section (drosk/system/AtFork.h): (file, type, reason).
# Once a program has set a global locale, every stream buffer, stream and
# default locale takes the runtime's locale lock as it is made, and a child
# forked while another thread is inside it waits for ever at its first one.
STREAMS = [
    ("drosk/include/drosk/logging/LogStreamProcessor.h", "std::streambuf",
     "the buffer of a log statement's stream, made only as a member of that stream, inside the stream's "
     "section"),
]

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
    r"|std::atomic_flag"
    r"|std::atomic\s*<\s*std::(?:shared|weak)_ptr\s*<[^;{}]*?>\s*>"
    r"|sem_t"
    r"|std::(?:counting|binary)_semaphore(?:<[^;<>]*>)?)"
)
FORK_AWARE_TYPE = (
    r"(?:(?:drosk::)?(?:Short)?ForkAware(?:Shared)?Mutex\w*"
    r"|(?:drosk::)?BasicForkAwareMutex<[^;<>]*>"
    r"|(?:drosk::)?ForkAwareSharedMutexImpl<[^;]*?>"
    r"|(?:drosk::)?ForkAwareSharedPtrSlot<[^;]*?>)"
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
    # The C++ library's free atomic functions, which on a shared pointer
    # take a lock from a pool of its own.
    "atomic_load", "atomic_load_explicit", "atomic_store", "atomic_store_explicit",
    "atomic_exchange", "atomic_exchange_explicit",
    "atomic_compare_exchange_weak", "atomic_compare_exchange_weak_explicit",
    "atomic_compare_exchange_strong", "atomic_compare_exchange_strong_explicit",
    # The C++ library's own, when called with std:: (see STD_ONLY).
    "async", "global",
]
# Names that are the C++ library's only when so qualified.
STD_ONLY = {"async": ("std::",), "global": ("locale::",)}
SCALAR = re.compile(r"^(?:const\s+|volatile\s+)*(?:bool|char|signed char|unsigned char|wchar_t|char8_t|char16_t|char32_t"
                    r"|(?:unsigned |signed )?(?:short|int|long|long long)(?: int)?|unsigned"
                    r"|(?:std::)?u?int(?:8|16|32|64|ptr|max)_t|(?:std::)?u?int_(?:fast|least)(?:8|16|32|64)_t"
                    r"|(?:std::)?size_t|(?:std::)?ptrdiff_t|ssize_t|pid_t|pthread_t)$")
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


# A stream or a locale made: a variable of a stream type or a default
# locale, or a class that derives from a stream or a stream buffer.
STREAM_TYPE = (r"std::(?:w?(?:o|i)?stringstream|w?(?:o|i)?fstream|w?(?:o|i)?stream|w?iostream|w?streambuf|w?stringbuf"
               r"|w?filebuf|basic_\w+)")
STREAM_MADE = re.compile(r"(?:(?<![\w:])(?P<var>" + STREAM_TYPE + r"|std::locale)\s+[A-Za-z_]\w*\s*[;({]"
                         r"|(?<![\w:])std::locale\s*\(\s*\)"
                         r"|(?:public|private|protected)\s+(?:virtual\s+)?(?P<base>" + STREAM_TYPE + r")\b)")
# What a making inside the section shows just before it: the section's
# guard, or the log stream's first base.
IN_SECTION = re.compile(r"runtimeLocaleSection\s*\(\s*\)|MadeInsideLocaleSection")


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
    """(locks, calls, atomics, renewals): each lock (path, line, name, type, fork-aware), each call (path, line,
    name), each std::atomic<X> of a value not plainly lock-free (path, line, X, lock-free because),
    each lock made anew over an old one (path, line, name of the object), the paths relative to root."""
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

    renewal = re.compile(r"\bnew\s*\(\s*&\s*(?P<target>[^;()]*?)\s*\)\s*(?P<type>" + any_lock + r")\s*[({]"
                         r"|\brenewInForkedChild\s*\(\s*(?P<renewed>[^;()]*?)\s*\)\s*;")
    atomic_table = dict(ATOMIC_VALUES)
    atomic_use = re.compile(r"(?<![\w:])std::atomic\s*(?=<)")
    locks, calls, atomics, renewals = [], [], [], []
    for rel, text in texts.items():
        for m in STREAM_MADE.finditer(text):
            kind = m.group("var") or m.group("base") or "std::locale"
            inside = IN_SECTION.search(text, max(0, m.start() - 300), m.start()) is not None
            calls.append((rel, line_of(text, m.start()), ("stream made inside the section " if inside else "")
                          + kind))
        for m in renewal.finditer(text):
            target = m.group("target") or m.group("renewed")
            name = re.split(r"\.|->", target)[-1]
            # The log writer's helper renews any object: a lock when a lock of that name is declared in the
            # same library.
            renewals.append((rel, line_of(text, m.start()), name, m.group("type") is not None))
        for m in atomic_use.finditer(text):
            args, _ = template_args(text, m.end())
            if not args:
                continue
            value = re.sub(r"\s+", " ", args[0])
            if re.match(r"^std::(?:shared|weak)_ptr\s*<", value):
                continue  # a lock of its own (above)
            if SCALAR.match(value) or value.endswith("*") or "(*)" in value:
                continue
            asserted = re.search(r"static_assert\s*\(\s*std::atomic\s*<\s*" + re.escape(value) +
                                 r"\s*>::is_always_lock_free", text)
            if asserted:
                atomics.append((rel, line_of(text, m.start()), value, "asserted always lock-free in the file"))
            elif value in atomic_table:
                atomics.append((rel, line_of(text, m.start()), value, atomic_table[value]))
            else:
                atomics.append((rel, line_of(text, m.start()), value, None))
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
            if m.group("name") in STD_ONLY:
                if qual not in STD_ONLY[m.group("name")]:
                    continue  # a function of our own of that name
            elif qual not in (None, "std::", "::", "abi::"):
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
            name = "locale::global" if m.group("name") == "global" else m.group("name")
            calls.append((rel, line_of(text, m.start()), name))
    return locks, calls, atomics, renewals


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.environ.get("QLIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(here))
    locks, calls, atomics, renewals = scan(root)

    lock_table = {(path, name): reason for path, name, reason in LOCKS}
    call_table = {(path, name): reason for path, name, reason in C_CALLS}
    call_table.update({(path, kind): reason for path, kind, reason in STREAMS})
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
        if name.startswith("stream made inside the section "):
            census.append("%s:%d %s: made inside the runtime's locale section" % (path, line,
                                                                                  name.split(" ", 6)[-1]))
            continue
        if name.startswith("std::") and not name.startswith("std::locale::") and key not in call_table:
            failures.append("%s:%d %s: a stream or locale made outside the runtime's locale section "
                            "(drosk/system/AtFork.h), not in the table of streams" % (path, line, name))
            continue
        if key in call_table:
            used_calls.add(key)
            census.append("%s:%d %s(): %s" % (path, line, name, call_table[key]))
        else:
            failures.append("%s:%d %s(): a call into the C or C++ library's locked state, not in the table"
                            % (path, line, name))
    repair_table = {(path, name): what for path, name, what in REPAIRS}
    used_repairs = set()
    for path, line, name, is_lock in renewals:
        key = (path, name)
        library = path.split("/")[0]
        if key in repair_table:
            used_repairs.add(key)
            census.append("%s:%d %s made anew in a forked child: %s" % (path, line, name, repair_table[key]))
        elif not is_lock and not any(lk[0].startswith(library + "/") and lk[2] == name for lk in locks):
            continue  # not a lock (a queue or a thread handle renewed beside one)
        else:
            failures.append("%s:%d %s: a lock made anew in a forked child, not in the table of repairs with what "
                            "the child does with what it guarded" % (path, line, name))
    for key in sorted(set(repair_table) - used_repairs):
        failures.append("table entry of repairs %s %s matches no renewal" % key)
    used_atomics = set()
    for path, line, value, reason in atomics:
        if reason is None:
            failures.append("%s:%d std::atomic<%s>: a value the census cannot tell lock-free (neither a scalar "
                            "nor a pointer, asserted nor in the table of atomic values)" % (path, line, value))
        else:
            used_atomics.add(value)
            census.append("%s:%d std::atomic<%s>: %s" % (path, line, value, reason))
    for value in sorted(set(dict(ATOMIC_VALUES)) - used_atomics):
        failures.append("table entry std::atomic<%s> matches no atomic" % value)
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
            n_atomics = sum(1 for a in atomics if library == "all" or a[0].startswith(library + "/"))
            n_renewals = sum(1 for r in renewals if (library == "all" or r[0].startswith(library + "/"))
                             and (r[0], r[2]) in repair_table)
            print("%s: %d locks (%d fork-aware, %d with a reason), %d C or C++ library calls, "
                  "%d atomics of values beside scalars and pointers, %d locks made anew in a child" %
                  (library, len(mine), aware, len(mine) - aware, n_calls, n_atomics, n_renewals))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
