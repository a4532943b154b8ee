// Compact and Binary encode and decode of a call's request metadata and of a
// normal reply's response metadata, next to libprotobuf on equivalent
// messages (same field ids and types, the same values); Compact decoding also
// with the generated readers' fast header path turned off. Prints the ratios at the
// end (below 1: ours is faster).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "metadata.pb.h"
#include "ratio_reporter.h"

namespace {

// Shared by all four builders below, so our messages and the protobuf ones carry the same three
// headers.
const std::pair<const char*, const char*> kHeaders[] = {
    {"client", "desktop"}, {"trace", "0af7651916cd43dd"}, {"version", "1.1.0"}};

// Must stay in step with requestProto(), value for value, or the two sides would no longer encode
// equivalent messages.
tarn::RequestRpcMetadata request() {
  tarn::RequestRpcMetadata m;
  m.set_protocol(tarn::ProtocolId::COMPACT);
  // borrow() is given a string literal, whose storage lasts for the whole program, so the name
  // can't dangle once the metadata is returned.
  m.name_ref() = tarn::ConvertibleManagedStringView::borrow("subscribeToTrace");
  m.set_kind(tarn::RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE);
  m.set_clientTimeoutMs(60000);
  m.set_queueTimeoutMs(1000);
  m.set_priority(tarn::RpcPriority::NORMAL);
  // ensure() is called for each header, and the entries gather in the one map. try_emplace() would
  // leave an existing entry alone, but the three keys are distinct.
  for (const auto& [k, v] : kHeaders) m.otherMetadata_ref().ensure().try_emplace(k, v);
  m.set_crc32c(0x9e3779b9u);
  m.loadMetric_ref() = "cpu";
  m.set_compression(tarn::CompressionAlgorithm::ZLIB);
  m.set_interactionId(42);
  m.clientId_ref() = "desktop-addon";
  // The values are positional: algorithm, checksum, salt, the order in which requestProto() sets
  // them by name.
  m.checksum_ref() = tarn::Checksum(tarn::AllFieldsConstructor{}, tarn::ChecksumAlgorithm::XXH3_64,
                                    0x1234567890abcdefll, 0x0fedcba987654321ll);
  return m;
}

// Enumerations are plain numbers on this side, such as 2 for COMPACT and 4 for the streaming kind.
// The compiler can't tie them to the enumerators in request(), so a change there has to be carried
// over by hand.
tarnmetabench::RequestMetadata requestProto() {
  tarnmetabench::RequestMetadata p;
  p.set_protocol(2);
  p.set_name("subscribeToTrace");
  p.set_kind(4);
  p.set_client_timeout_ms(60000);
  p.set_queue_timeout_ms(1000);
  p.set_priority(3);
  for (const auto& [k, v] : kHeaders) (*p.mutable_other_metadata())[k] = v;
  // The value is above the signed 32-bit maximum, so the cast keeps the bits and changes the
  // reading: 2654435769 becomes -1640531527.
  p.set_crc32c(std::int32_t(0x9e3779b9u));
  p.set_load_metric("cpu");
  p.set_compression(1);
  p.set_interaction_id(42);
  p.set_client_id("desktop-addon");
  p.mutable_checksum()->set_algorithm(2);
  p.mutable_checksum()->set_checksum(0x1234567890abcdefll);
  p.mutable_checksum()->set_salt(0x0fedcba987654321ll);
  return p;
}

// The counterpart of responseProto(), under the same rule: both must be changed together.
tarn::ResponseRpcMetadata response() {
  tarn::ResponseRpcMetadata m;
  for (const auto& [k, v] : kHeaders) m.otherMetadata_ref().ensure().try_emplace(k, v);
  m.set_load(250);
  m.set_compression(tarn::CompressionAlgorithm::NONE);
  // The response metadata holds only defaults, but setting it selects that member of the payload
  // metadata.
  m.payloadMetadata_ref().ensure().set_responseMetadata(tarn::PayloadResponseMetadata());
  m.queueMetadata_ref().ensure().set_queueingTimeMs(3);
  m.checksum_ref() = tarn::Checksum(tarn::AllFieldsConstructor{}, tarn::ChecksumAlgorithm::CRC32, 0x7fffffff, 99);
  return m;
}

tarnmetabench::ResponseMetadata responseProto() {
  tarnmetabench::ResponseMetadata p;
  for (const auto& [k, v] : kHeaders) (*p.mutable_other_metadata())[k] = v;
  p.set_load(250);
  p.set_compression(0);
  // The returned pointer is not needed: in protobuf, calling the mutable accessor of a message
  // field is enough to mark it present, so the empty message is still serialized.
  p.mutable_payload_metadata()->mutable_response_metadata();
  p.mutable_queue_metadata()->set_queueing_time_ms(3);
  p.mutable_checksum()->set_algorithm(1);
  p.mutable_checksum()->set_checksum(0x7fffffff);
  p.mutable_checksum()->set_salt(99);
  return p;
}

// Used both as the timed body of encodeOurs() and to prepare input for decodeOurs(). The inner
// block destroys the writer before the queue gives up its chain, which then belongs to the caller.
template <class Writer, class T>
std::unique_ptr<drosk::IoChunk> encodeWith(const T& value) {
  drosk::IoChunkQueue q;
  {
    Writer w;
    w.setOutput(&q, 256);
    value.write(w);
  }
  return q.move();
}

// T comes last and is deduced, so a caller names at most the writer, as in encodeOurs<BW>(s,
// request()). The temporary passed as value lives until the call returns, which covers the whole
// loop.
template <class Writer = tarn::CompactWireWriter, class T>
void encodeOurs(benchmark::State& state, const T& value) {
  for (auto _ : state) {
    auto chain = encodeWith<Writer>(value);
    benchmark::DoNotOptimize(chain);
  }
}

// Writer and Reader must speak the same protocol. Encoding happens once, before the loop, so only
// the setup of the reader and the record, the read and their destruction are timed.
template <class Writer = tarn::CompactWireWriter, class Reader = tarn::CompactWireReader, class T>
void decodeOurs(benchmark::State& state, const T& value, bool fast) {
  auto chain = encodeWith<Writer>(value);
  // The switch is shared state outside this function, so the old value is kept and put back after
  // the loop. Without that, a benchmark run with fast off would change the ones that follow it.
  const bool was = tarn::detail::generatedFastPath.exchange(fast);
  for (auto _ : state) {
    Reader r;
    r.setInput(chain.get());
    T out;  // a fresh record per read, as the transport does
    out.readUncounted(r);
    benchmark::DoNotOptimize(out);
  }
  tarn::detail::generatedFastPath = was;
}

template <class P>
void encodeProto(benchmark::State& state, const P& p) {
  for (auto _ : state) {
    std::string out = p.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}

// Makes a new message in each pass, matching the fresh record in decodeOurs(), so neither side
// gains from capacity left by an earlier round.
template <class P>
void decodeProto(benchmark::State& state, const P& p) {
  const std::string bytes = p.SerializeAsString();
  for (auto _ : state) {
    P out;
    out.ParseFromString(bytes);
    benchmark::DoNotOptimize(out);
  }
}

void BM_RequestEncode(benchmark::State& s) { encodeOurs(s, request()); }
void BM_RequestDecode(benchmark::State& s) { decodeOurs(s, request(), true); }
// Differs from BM_RequestDecode only in the last argument, so the gap between the two is the
// effect of the fast path.
void BM_RequestDecodeGeneral(benchmark::State& s) { decodeOurs(s, request(), false); }
void BM_ProtobufRequestEncode(benchmark::State& s) { encodeProto(s, requestProto()); }
void BM_ProtobufRequestDecode(benchmark::State& s) { decodeProto(s, requestProto()); }
void BM_ResponseEncode(benchmark::State& s) { encodeOurs(s, response()); }
void BM_ResponseDecode(benchmark::State& s) { decodeOurs(s, response(), true); }
void BM_ResponseDecodeGeneral(benchmark::State& s) { decodeOurs(s, response(), false); }
void BM_ProtobufResponseEncode(benchmark::State& s) { encodeProto(s, responseProto()); }
void BM_ProtobufResponseDecode(benchmark::State& s) { decodeProto(s, responseProto()); }
using BW = tarn::BinaryWireWriter;
using BR = tarn::BinaryWireReader;
void BM_RequestEncodeBinary(benchmark::State& s) { encodeOurs<BW>(s, request()); }
// Both types are named because the defaults are Compact: giving BW alone would pair Binary bytes
// with the Compact reader.
void BM_RequestDecodeBinary(benchmark::State& s) { decodeOurs<BW, BR>(s, request(), true); }
void BM_ResponseEncodeBinary(benchmark::State& s) { encodeOurs<BW>(s, response()); }
void BM_ResponseDecodeBinary(benchmark::State& s) { decodeOurs<BW, BR>(s, response(), true); }

// Registration order is also run order by default, which puts each Compact benchmark close to its
// protobuf peer.
BENCHMARK(BM_RequestEncode);
BENCHMARK(BM_ProtobufRequestEncode);
BENCHMARK(BM_RequestDecode);
BENCHMARK(BM_RequestDecodeGeneral);
BENCHMARK(BM_ProtobufRequestDecode);
BENCHMARK(BM_ResponseEncode);
BENCHMARK(BM_ProtobufResponseEncode);
BENCHMARK(BM_ResponseDecode);
BENCHMARK(BM_ResponseDecodeGeneral);
BENCHMARK(BM_ProtobufResponseDecode);
BENCHMARK(BM_RequestEncodeBinary);
BENCHMARK(BM_RequestDecodeBinary);
BENCHMARK(BM_ResponseEncodeBinary);
BENCHMARK(BM_ResponseDecodeBinary);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Pairs may share a run: the protobuf results serve as the base for both Compact and Binary, and
  // no benchmark is run again for it. In the pairs with a General benchmark, below 1 means that
  // the fast path pays off.
  reporter.print_time_ratios({
      {"BM_RequestEncode", "BM_ProtobufRequestEncode"},
      {"BM_RequestDecode", "BM_ProtobufRequestDecode"},
      {"BM_RequestDecode", "BM_RequestDecodeGeneral"},
      {"BM_ResponseEncode", "BM_ProtobufResponseEncode"},
      {"BM_ResponseDecode", "BM_ProtobufResponseDecode"},
      {"BM_ResponseDecode", "BM_ResponseDecodeGeneral"},
      {"BM_RequestEncodeBinary", "BM_ProtobufRequestEncode"},
      {"BM_RequestDecodeBinary", "BM_ProtobufRequestDecode"},
      {"BM_ResponseEncodeBinary", "BM_ProtobufResponseEncode"},
      {"BM_ResponseDecodeBinary", "BM_ProtobufResponseDecode"},
  });
  benchmark::Shutdown();
  return 0;
}
