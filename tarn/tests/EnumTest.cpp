// Enum names both ways, and many threads racing the first lookup.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarn/detail/Enum.h>

namespace tarn {
namespace {

using Traits = RpcEnumTraits<RpcTransform>;

TEST(RpcTransform, NamesBothWays) {
  struct Case {
    int value;
    const char* name;  // null: no name
  } cases[] = {{0, "NONE"}, {5, "BRISK"}, {13, "LZ4_MORE"}, {2, nullptr}, {14, nullptr}, {65535, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string_view name;
    EXPECT_EQ(Traits::findName(RpcTransform(c.value), &name), c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(name, c.name);
      RpcTransform v{};
      EXPECT_TRUE(Traits::findValue(c.name, &v));
      EXPECT_EQ(int(v), c.value);
    }
  }
  RpcTransform v{};
  EXPECT_FALSE(Traits::findValue("lz4_more", &v));
  EXPECT_FALSE(Traits::findValue("", &v));
}

TEST(EnumFind, SixteenThreadsRaceTheFirstLookup) {
  static const std::int32_t values[] = {3, -7, 100000, 3};
  static const std::string_view names[] = {"three", "minus", "large", "again"};
  for (int round = 0; round < 50; ++round) {
    detail::st::enum_find<std::int32_t>::metadata meta{4, values, names};
    detail::st::enum_find<std::int32_t> finder(meta);
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        // Yielding while waiting keeps sixteen spinning threads from
        // starving the ones still being started on a busy machine.
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          // The first of two equal values wins, cached or scanned.
          if (finder.find_name(3) != "three" || finder.find_name(-7) != "minus" ||
              finder.find_name(8).data() != nullptr || finder.find_value("large") != 100000 ||
              finder.find_value("again") != 3 || finder.find_value("none"))
            wrong.fetch_add(1);
        }
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace tarn
