// First uses from many threads at once: the name tables SimpleJSON readers
// build on their first lookup, and the once-only registrations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <tarn/idl/ValueModelTypes.h>
#include <tarn/idl/TypeRep.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

namespace {

using namespace tarn;

template <class T>
T readJson(const std::string& text) {
  // The reader gets only a raw pointer from chain.get(), so the chain that owns the copied text is
  // declared first and stays alive until the read is done.
  auto chain = drosk::IoChunk::copyBuffer(text.data(), text.size());
  SimpleJSONWireReader r;
  r.setInput(chain.get());
  T v;
  v.readUncounted(r);
  return v;
}

TEST(ValueModelConcurrent, FirstNameLookupsAndRegistrationsRace) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads run; the
    // counters are captured by reference, which holds because the threads are joined before they
    // leave scope.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Each thread spins here until all 16 have counted in, so the first lookups below overlap
      // instead of running one after another.
      while (ready.load() < kThreads) {
      }
      const auto v = readJson<protocol::detail::ValueWrapper>(R"({"listValue":[{"i64Value":)" +
                                                              std::to_string(t) + "}]}");
      if (v.get_listValue().at(0).get_i64Value() != t) wrong.fetch_add(1);
      const auto s = readJson<type::TypeStruct>(R"({"name":{"mapType":0},"params":[]})");
      if (s.name.getType() != type::TypeName::Type::mapType) wrong.fetch_add(1);
      if (!type::detail::registerValueModelTypes()) wrong.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
