// The universal-name hash and the type registry against their plain peers.
// Names read "<case>/<implementation>"; the ratios at the end are the peer's
// time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <string>
#include <unordered_map>

#include <openssl/evp.h>

#include <tarn/type/TypeRegistry.h>
#include <tarn/type/UniversalName.h>

namespace {

const std::string kName = "qlix.dev/tarn/protocol/MaskedProtocolData";

// Ours: the scheme's digest state is prepared once and copied per call.
void universal_hash__tarn(benchmark::State& state) {
  for (auto _ : state) {
    auto h = tarn::type::getUniversalHash(tarn::type::UniversalHashAlgorithm::Sha2_256, kName);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(universal_hash__tarn);

// The peer: one-shot EVP digest of scheme and name, fed in full every call.
void universal_hash__evp(benchmark::State& state) {
  const std::string input = "corvtarn://" + kName;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(universal_hash__evp);

// Ours: both probes of a load (the type, then the protocol).
void registry_lookup__tarn(benchmark::State& state) {
  using namespace tarn::type;
  const auto& registry = detail::getGeneratedTypeRegistry();
  const Type& type = Type::get<i64_t>();
  const Protocol& protocol = Protocol::get<StandardProtocol::Compact>();
  for (auto _ : state) {
    const auto& s = registry.getEntry(type).getSerializer(protocol);
    benchmark::DoNotOptimize(&s);
  }
}
BENCHMARK(registry_lookup__tarn);

// The peer: two std::unordered_map probes with plain keys of the same role
// (the kind number and the protocol number).
void registry_lookup__unordered_map(benchmark::State& state) {
  std::unordered_map<int, std::unordered_map<int, const void*>> map;
  for (int kind = 1; kind <= 9; ++kind)
    for (int p : {1, 2}) map[kind][p] = &map;
  for (auto _ : state) {
    const void* s = map.find(5)->second.find(2)->second;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(registry_lookup__unordered_map);

}  // namespace

int main(int argc, char** argv) {
  PeerRatioReporter reporter("tarn", "__");
  run_benchmarks_with_ratios(argc, argv, reporter);
}
