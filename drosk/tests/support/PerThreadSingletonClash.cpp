// Two per-thread singletons of one object type and tag that differ in their
// thread-local tag. Each would be the thread's only object; the process
// must end at start-up with both named, before main runs.
#include <cstdio>

#include "drosk/concurrency/PerThreadSingleton.h"

namespace {
struct Shared {
  int value = 0;
};
struct SharedTag {};
struct FirstFamily {};
struct SecondFamily {};
}  // namespace

int main() {
  std::puts("main ran: the clash was not caught");
  return drosk::PerThreadSingleton<Shared, SharedTag, void, FirstFamily>::get().value +
         drosk::PerThreadSingleton<Shared, SharedTag, void, SecondFamily>::get().value;
}
