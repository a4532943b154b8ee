// Readers of the identity file while it is being replaced: a reader sees
// the old identifier or the new one, never an empty or partial file (which
// would make it generate, and write, an identifier of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "machine_id/MachineId.h"

namespace Machineid {
namespace {

namespace fs = std::filesystem;
using testing::ScratchHelper;

TEST(MachineIdConcurrent, ReaderNeverSeesAPartialFile) {
  testing::TempDir dir;
  const auto helper = std::make_shared<ScratchHelper>(dir.path());
  const fs::path file = helper->getMachineIdFile();
  const std::string ids[2] = {"11111111-2222-4333-8444-555555555555", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"};
  helper->writeMachineId(file, ids[0]);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string line = helper->getMachineId(file);
        if (line != ids[0] && line != ids[1]) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) helper->writeMachineId(file, ids[i % 2]);
  // Let the readers see the last state too.
  while (reads.load() < 100) std::this_thread::yield();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Processes starting beside the writer all keep the file's identifier.
  std::vector<std::string> seen(4);
  std::vector<std::thread> starters;
  for (size_t s = 0; s < seen.size(); ++s) {
    starters.emplace_back(
        [&, s] { seen[s] = MachineId(std::make_shared<ScratchHelper>(dir.path())).getOrCreateMachineId(); });
  }
  for (int i = 0; i < 50; ++i) helper->writeMachineId(file, ids[i % 2]);
  for (auto& t : starters) t.join();
  for (const std::string& id : seen) EXPECT_TRUE(id == ids[0] || id == ids[1]) << id;
}

// Counts the identifiers it makes.
class CountingHelper : public ScratchHelper {
 public:
  using ScratchHelper::ScratchHelper;
  std::string generateUuid() const override {
    generated.fetch_add(1);
    return ScratchHelper::generateUuid();
  }
  mutable std::atomic<int> generated{0};
};

// Worker threads of one process share the cache: the first call makes the
// identifier, the others wait for it.
TEST(MachineIdConcurrent, CallersOfOneProcessShareTheFirstIdentifier) {
  testing::TempDir dir;
  const auto helper = std::make_shared<CountingHelper>(dir.path());
  MachineId id(helper);
  std::vector<std::string> seen(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] { seen[i] = id.getOrCreateMachineId(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(helper->generated.load(), 1);
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(testing::readAll(helper->getMachineIdFile()), seen[0]);
}

}  // namespace
}  // namespace Machineid
