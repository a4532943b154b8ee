// First uses of the type system's process-wide objects racing from many
// threads: every thread must see one fully built object.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <drosk/String.h>

#include <tarn/conformance/AnyRegistry.h>
#include <tarn/type/Protocol.h>
#include <tarn/type/Type.h>
#include <tarn/type/TypeRegistry.h>
#include <tarn/type/UniversalName.h>

namespace {

using namespace tarn::type;

// Runs f(i) once for each index, each on a thread of its own, and joins them all before it
// returns. The join lets callers read the results without a lock and keeps f alive for the
// threads, which hold it by reference. The index is copied because the loop goes on changing it.
template <class F>
void race(std::size_t threads, F f) {
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&, i] { f(i); });
  for (auto& t : pool) t.join();
}

TEST(TypesConcurrent, UniversalHashFirstUse) {
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> results(16);
  race(results.size(), [&](std::size_t i) {
    drosk::hexlify(getUniversalHash(UniversalHashAlgorithm::Sha2_256, "one.two/path_a/Name"), results[i]);
  });
  for (const auto& r : results) EXPECT_EQ(r, "c23f33f2c1bf2f95dff28939800512e1d34f5a9d610d3c4c5096a4c223e76e29");
}

TEST(TypesConcurrent, RegistryLookupsFromManyThreads) {
  std::vector<const void*> registries(16), any(16), types(16), protocols(16);
  std::vector<int> loaded(16);
  race(registries.size(), [&](std::size_t i) {
    registries[i] = &detail::getGeneratedTypeRegistry();
    any[i] = &tarn::conformance::detail::getGeneratedAnyRegistry();
    types[i] = &Type::get<tarn::type::float_t>();
    protocols[i] = &Protocol::get<StandardProtocol::Binary>();
    // The lookup and the decode run inside the race as well, so a thread can use the registry
    // right after another has triggered its construction.
    const auto& entry = detail::getGeneratedTypeRegistry().getEntry(Type::get<i32_t>());
    const auto& s = entry.getSerializer(Protocol::get<StandardProtocol::Compact>());
    const std::string bytes = "\x08";  // zigzag of 4
    auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
    drosk::io::Cursor in(chain.get());
    loaded[i] = s.decode(Type::get<i32_t>(), in).as<i32_t>();
  });
  // Equal addresses prove that all threads got the same object.
  for (std::size_t i = 1; i < registries.size(); ++i) {
    EXPECT_EQ(registries[i], registries[0]);
    EXPECT_EQ(any[i], any[0]);
    EXPECT_EQ(types[i], types[0]);
    EXPECT_EQ(protocols[i], protocols[0]);
  }
  for (int v : loaded) EXPECT_EQ(v, 4);
}

}  // namespace
