// Test helper: claims batches from an event store until none is left and
// prints every claimed id on its own line. A claim that fails (another
// process won the race) is retried.
//   devtelemetry_claim_worker DB LIMIT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "devtelemetry/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto store = devtelemetry::store::EventStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  const int limit = std::atoi(argv[2]);
  int failures = 0;
  int empty_rounds = 0;
  while (empty_rounds < 3) {
    auto batch = store->claim_batch(limit);
    if (!batch) {
      if (++failures > 1000) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (batch->empty()) {
      ++empty_rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    empty_rounds = 0;
    for (const auto& e : *batch) std::printf("%lld\n", static_cast<long long>(e.id));
  }
  std::fprintf(stderr, "failures %d\n", failures);
  return 0;
}
