// Makes a process-wide object at load time.
//
// A function-local static whose initialiser is not a constant is made on
// its first use, under the C++ runtime's guard: a thread that finds another
// one inside that making waits at the guard until it ends. A fork copies
// the guard as it is and not the thread that was making the object, so a
// child whose first use meets a making under way waits for ever.
//
// DROSK_MAKE_AT_LOAD(expression), at namespace scope in the source file of
// the function that holds the static, evaluates the expression (a call of
// that function) while the program loads: before main and before any
// thread of the program exists, so no fork can find the making under way.
// It lives in the same file as the static on purpose: a static library
// links that file exactly when the function is used. The getter must not
// depend on a namespace-scope object of another file (the order of
// initialisation between files is not fixed); one that does is made
// otherwise, as drosk/tests/fork_static_census.py records.
#pragma once

#define DROSK_MAKE_AT_LOAD_JOIN2(a, b) a##b
#define DROSK_MAKE_AT_LOAD_JOIN(a, b) DROSK_MAKE_AT_LOAD_JOIN2(a, b)
#define DROSK_MAKE_AT_LOAD(...)                                                          \
  [[maybe_unused]] static const bool DROSK_MAKE_AT_LOAD_JOIN(droskMadeAtLoad, __LINE__) = \
      (static_cast<void>(__VA_ARGS__), true)
