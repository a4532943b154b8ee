// First uses of the type system's process-wide objects racing from many
// threads: every thread must see one fully built object.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <drosk/String.h>

#include <tarn/type/UniversalName.h>

namespace {

using namespace tarn::type;

template <class F>
void race(std::size_t threads, F f) {
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&, i] { f(i); });
  for (auto& t : pool) t.join();
}

TEST(TypesConcurrent, UniversalHashFirstUse) {
  std::vector<std::string> results(16);
  race(results.size(), [&](std::size_t i) {
    drosk::hexlify(getUniversalHash(UniversalHashAlgorithm::Sha2_256, "one.two/path_a/Name"), results[i]);
  });
  for (const auto& r : results) EXPECT_EQ(r, "c23f33f2c1bf2f95dff28939800512e1d34f5a9d610d3c4c5096a4c223e76e29");
}

}  // namespace
