// Test helper: claims batches from an event store until none is left and
// prints every claimed id on its own line. A claim that fails (another
// process won the race) is retried. With a folder and a count, the workers
// start together: each leaves a file there once its store is open and waits
// until the folder holds that many, and each pauses a millisecond after a
// batch so that the others reach the store between its claims.
//   devtelemetry_claim_worker DB LIMIT [START_DIR WORKERS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "devtelemetry/store.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  auto store = devtelemetry::store::EventStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  const bool together = argc == 5;
  if (together) {
    namespace fs = std::filesystem;
    const fs::path dir = argv[3];
    const long workers = std::atol(argv[4]);
    std::ofstream(dir / ("ready." + std::to_string(::getpid())));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      long ready = 0;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) ready += entry.path().filename().string().rfind("ready.", 0) == 0;
      if (ready >= workers || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    if (together) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "failures %d\n", failures);
  return 0;
}
