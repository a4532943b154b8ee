// Concurrent readers: one table or dynamic value read by many threads at
// once, and the first calls of the checksum methods (their processor probe
// and constant tables are made on first use) racing each other.
#include "drosk/container/Chunked.h"
#include "drosk/hash/Checksum.h"
#include "drosk/json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace drosk {
namespace {

TEST(DataConcurrency, ReadersShareTablesValuesAndFirstUse) {
  ChunkedNodeMap<std::string, std::string> map;
  for (int i = 0; i < 2000; ++i) map[std::to_string(i)] = std::to_string(i * 2);
  const dynamic doc = parseJson(R"({"a":[1,2,{"b":"c"}],"d":{"e":null}})");
  std::vector<std::uint8_t> bytes(10000, 0x5A);
  const std::uint32_t want = detail::crc32c_sw(bytes.data(), bytes.size(), ~0U);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      if (crc32c(bytes.data(), bytes.size(), ~0U) != want) ++failures;
      if (crc32c_combine(1, 2, 100 + t) != crc32c_combine(1, 2, 100 + t)) ++failures;
      for (int i = t; i < 2000; i += 3) {
        auto it = map.find(std::to_string(i));
        if (it == map.end() || it->second != std::to_string(i * 2)) ++failures;
      }
      std::size_t n = 0;
      for (const auto& e : map) n += e.first.size() ? 1 : 0;
      if (n != 2000) ++failures;
      if (parseJson(toJson(doc)) != doc) ++failures;
      if (!doc.get_ptr(json_pointer::parse("/a/2/b"))) ++failures;
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace drosk
