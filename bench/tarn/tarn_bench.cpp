// Encode and decode of one metadata-like record in Compact and Binary next
// to libprotobuf with the same field ids and types; a 64 KiB binary decoded
// next to memcpy of the same bytes; a flag read next to a relaxed load.
// Prints the ratios at the end (below 1: ours is faster).
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "ratio_reporter.h"
#include "record.pb.h"

namespace {

using tarn::protocol::FieldTypeCode;

// The same values go through each codec by way of write() and read(), which are templates, so one
// body serves every writer and reader that has these calls. The field ids 1 to 14 exist only as
// literals in those two methods: an id or type changed in one must be changed in the other, and in
// the protobuf message that is timed against them.
struct Record {
  std::int32_t kind = 0;
  std::int64_t requestId = 0;
  std::string method;
  bool oneway = false;
  double load = 0;
  std::int32_t protocol = 0;
  std::int64_t timeoutMs = 0;
  std::string host;
  std::vector<std::string> tags;
  std::map<std::string, std::string> headers;
  std::int32_t priority = 0;
  std::int64_t sequence = 0;
  std::string payload;
  std::int32_t flags = 0;

  // What a generated writer does: every field in id order.
  template <class W>
  void write(W& w) const {
    // The field name passed below is always empty, and read() picks the member by id, not by name.
    // Each header and its value are joined by a comma operator, which runs them left to right, so
    // the header comes out first.
    w.writeStructBegin("Record");
    w.writeFieldBegin("", FieldTypeCode::I32, 1), w.writeI32(kind);
    w.writeFieldBegin("", FieldTypeCode::I64, 2), w.writeI64(requestId);
    w.writeFieldBegin("", FieldTypeCode::String, 3), w.writeString(method);
    w.writeFieldBegin("", FieldTypeCode::Bool, 4), w.writeBool(oneway);
    w.writeFieldBegin("", FieldTypeCode::Double, 5), w.writeDouble(load);
    w.writeFieldBegin("", FieldTypeCode::I32, 6), w.writeI32(protocol);
    w.writeFieldBegin("", FieldTypeCode::I64, 7), w.writeI64(timeoutMs);
    w.writeFieldBegin("", FieldTypeCode::String, 8), w.writeString(host);
    w.writeFieldBegin("", FieldTypeCode::List, 9);
    // The element count goes out before the elements, so the loop must write exactly tags.size()
    // strings. For the sample that is a count of 3 and then three strings; an empty vector writes
    // a count of 0 and no elements.
    w.writeListBegin(FieldTypeCode::String, std::uint32_t(tags.size()));
    for (const auto& t : tags) w.writeString(t);
    w.writeListEnd();
    w.writeFieldBegin("", FieldTypeCode::Map, 10);
    w.writeMapBegin(FieldTypeCode::String, FieldTypeCode::String, std::uint32_t(headers.size()));
    // Key and value alternate, the order in which read() takes them back. std::map iterates in key
    // order, so equal records give their headers in the same order whatever the order of
    // insertion.
    for (const auto& [k, v] : headers) w.writeString(k), w.writeString(v);
    w.writeMapEnd();
    w.writeFieldBegin("", FieldTypeCode::I32, 11), w.writeI32(priority);
    w.writeFieldBegin("", FieldTypeCode::I64, 12), w.writeI64(sequence);
    w.writeFieldBegin("", FieldTypeCode::String, 13), w.writeBinary(payload);
    w.writeFieldBegin("", FieldTypeCode::I32, 14), w.writeI32(flags);
    // The stop marker is what ends the loop in read(), which gets no field count in advance.
    w.writeFieldStop();
    w.writeStructEnd();
  }

  // Reads fields in whatever order they arrive until the stop marker. Members are not reset first,
  // so a field absent from the input keeps the value it had before the call.
  template <class R>
  void read(R& r) {
    std::string name;
    r.readStructBegin(name);
    for (;;) {
      FieldTypeCode t;
      std::int16_t id = 0;
      r.readFieldBegin(name, t, id);
      // This break leaves the for loop, as it stands outside the switch. The breaks in the cases
      // leave only the switch, so readFieldEnd() still runs after every field, skipped ones
      // included.
      if (t == FieldTypeCode::Stop) break;
      switch (id) {
        case 1: r.readI32(kind); break;
        case 2: r.readI64(requestId); break;
        case 3: r.readString(method); break;
        case 4: r.readBool(oneway); break;
        case 5: r.readDouble(load); break;
        case 6: r.readI32(protocol); break;
        case 7: r.readI64(timeoutMs); break;
        case 8: r.readString(host); break;
        case 9: {
          FieldTypeCode e;
          std::uint32_t n;
          r.readListBegin(e, n);
          // resize() makes the vector match the incoming count even when the record is reused:
          // elements left from an earlier read are overwritten in place, and any surplus is
          // dropped.
          tags.resize(n);
          for (auto& s : tags) r.readString(s);
          r.readListEnd();
          break;
        }
        case 10: {
          FieldTypeCode k, v;
          std::uint32_t n;
          r.readMapBegin(k, v, n);
          // Entries are inserted by key below, so without the clear a reused record would keep
          // headers that the new input doesn't have.
          headers.clear();
          for (std::uint32_t i = 0; i < n; ++i) {
            std::string key;
            r.readString(key);
            // operator[] creates an empty value for a new key, and the string is then read
            // straight into the map node. Moving the key saves a copy; it is declared afresh on
            // each pass. If a key occurs twice, the later value is read into the same entry.
            r.readString(headers[std::move(key)]);
          }
          r.readMapEnd();
          break;
        }
        case 11: r.readI32(priority); break;
        case 12: r.readI64(sequence); break;
        case 13: r.readBinary(payload); break;
        case 14: r.readI32(flags); break;
        // An unknown id is passed over by its wire type, so the reader stands at the next field
        // and input with extra fields can still be read.
        default: tarn::skip(r, t); break;
      }
      r.readFieldEnd();
    }
    r.readStructEnd();
  }
};

// Fixed values, so every run encodes the same record. requestId needs more than 32 bits, the
// payload is 64 bytes, and the list and the map have three entries each.
Record sample() {
  Record r;
  r.kind = 2;
  r.requestId = 123456789012;
  r.method = "openVideoStream";
  r.oneway = true;
  r.load = 0.75;
  r.protocol = 2;
  r.timeoutMs = 30000;
  r.host = "workstation.local";
  r.tags = {"video", "h264", "primary"};
  r.headers = {{"client", "desktop"}, {"trace", "0af7651916cd43dd"}, {"version", "1.1.0"}};
  r.priority = 5;
  r.sequence = 991;
  r.payload = std::string(64, 'p');
  r.flags = 17;
  return r;
}

// Copies each value from sample() instead of repeating the literals, so a change to the sample
// reaches both sides of the comparison. A field added to Record has to be added here by hand.
tarnbench::Record sampleProto() {
  const Record s = sample();
  tarnbench::Record p;
  p.set_kind(s.kind);
  p.set_request_id(s.requestId);
  p.set_method(s.method);
  p.set_oneway(s.oneway);
  p.set_load(s.load);
  p.set_protocol(s.protocol);
  p.set_timeout_ms(s.timeoutMs);
  p.set_host(s.host);
  for (const auto& t : s.tags) p.add_tags(t);
  for (const auto& [k, v] : s.headers) (*p.mutable_headers())[k] = v;
  p.set_priority(s.priority);
  p.set_sequence(s.sequence);
  p.set_payload(s.payload);
  p.set_flags(s.flags);
  return p;
}

// Used to prepare decode input, outside any timed loop. The inner block destroys the writer before
// the queue's contents are copied out.
template <class W>
std::string encode(const Record& r) {
  drosk::IoChunkQueue q;
  {
    W w;
    w.setOutput(&q, 512);
    r.write(w);
  }
  std::string out;
  q.appendToString(out);
  return out;
}

// Queue, writer and resulting chain are new in each iteration and destroyed within it, so their
// setup and release are part of the measured time. The record itself is built once, before the
// loop.
template <class W>
void BM_Encode(benchmark::State& state) {
  const Record r = sample();
  for (auto _ : state) {
    drosk::IoChunkQueue q;
    {
      W w;
      w.setOutput(&q, 512);
      r.write(w);
    }
    auto chain = q.move();
    benchmark::DoNotOptimize(chain);
  }
}

// The input is encoded once by W, so R must read the same protocol. The bytes string is declared
// before the chain built over its memory and therefore outlives it.
template <class W, class R>
void BM_Decode(benchmark::State& state) {
  const std::string bytes = encode<W>(sample());
  auto chain = drosk::IoChunk::wrapBuffer(bytes.data(), bytes.size());
  // One record is reused for all iterations, so its strings and tag vector can reuse capacity from
  // the round before, while the header map is cleared and refilled each time.
  Record out;
  for (auto _ : state) {
    R r;
    r.setInput(chain.get());
    out.read(r);
    benchmark::DoNotOptimize(out);
  }
}

void BM_TarnCompactEncode(benchmark::State& s) { BM_Encode<tarn::CompactWireWriter>(s); }
void BM_TarnBinaryEncode(benchmark::State& s) { BM_Encode<tarn::BinaryWireWriter>(s); }
void BM_TarnCompactDecode(benchmark::State& s) { BM_Decode<tarn::CompactWireWriter, tarn::CompactWireReader>(s); }
void BM_TarnBinaryDecode(benchmark::State& s) { BM_Decode<tarn::BinaryWireWriter, tarn::BinaryWireReader>(s); }

void BM_ProtobufEncode(benchmark::State& state) {
  // A fresh output buffer per message, as each of ours gets a new chain.
  const tarnbench::Record p = sampleProto();
  for (auto _ : state) {
    std::string out = p.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProtobufDecode(benchmark::State& state) {
  const std::string bytes = sampleProto().SerializeAsString();
  // Reused across iterations like the Record in BM_Decode. ParseFromString clears the message
  // first, so the repeated tags don't pile up from round to round.
  tarnbench::Record p;
  for (auto _ : state) {
    p.ParseFromString(bytes);
    benchmark::DoNotOptimize(p);
  }
}

constexpr std::size_t kLarge = 64 * 1024;

// Binary here is the kind of value, one byte string; the protocol is Compact. The value is written
// bare, with no struct or field around it, so a single readBinary() takes it back.
void BM_TarnLargeBinaryDecode(benchmark::State& state) {
  drosk::IoChunkQueue q;
  {
    tarn::CompactWireWriter w;
    // The second argument is 65536 + 64 = 65600, a little more than the value itself.
    w.setOutput(&q, kLarge + 64);
    w.writeBinary(std::string(kLarge, 'v'));
  }
  std::string bytes;
  q.appendToString(bytes);
  auto chain = drosk::IoChunk::wrapBuffer(bytes.data(), bytes.size());
  std::string out;
  for (auto _ : state) {
    tarn::CompactWireReader r;
    r.setInput(chain.get());
    r.readBinary(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Lets the library report bytes per second. Only the value's bytes count: 1000 iterations give
  // 65,536,000.
  state.SetBytesProcessed(std::int64_t(state.iterations() * kLarge));
}

void BM_MemcpyLarge(benchmark::State& state) {
  const std::string src(kLarge, 'v');
  // Kept outside the loop, as in the decode above: the first assign() allocates, and later ones
  // copy into the capacity already there.
  std::string out;
  for (auto _ : state) {
    out.assign(src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kLarge));
}

void BM_FlagRead(benchmark::State& state) {
  // The flag is looked up once, before the loop, so only get() is timed.
  auto& flag = tarn::flags::tarn_protocol_max_depth();
  for (auto _ : state) benchmark::DoNotOptimize(flag.get());
}

std::atomic<std::int32_t> gPlain{12000};
void BM_AtomicLoad(benchmark::State& state) {
  // Relaxed order asks for atomicity alone, which makes this the floor for the flag read.
  // DoNotOptimize keeps the otherwise unused load from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(gPlain.load(std::memory_order_relaxed));
}

// The macro registers each function under its own name, and main() refers to the benchmarks by
// these names as strings. Renaming a function means changing its string there too.
BENCHMARK(BM_TarnCompactEncode);
BENCHMARK(BM_TarnBinaryEncode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_TarnCompactDecode);
BENCHMARK(BM_TarnBinaryDecode);
BENCHMARK(BM_ProtobufDecode);
BENCHMARK(BM_TarnLargeBinaryDecode);
BENCHMARK(BM_MemcpyLarge);
BENCHMARK(BM_FlagRead);
BENCHMARK(BM_AtomicLoad);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags, such as a benchmark filter, out of argc and argv, so it must
  // come before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Needs the results that the run has handed to the reporter, so it comes after it. Each pair is
  // ours first, then the peer: 50 ns against 100 ns gives 0.5.
  reporter.print_time_ratios({
      {"BM_TarnCompactEncode", "BM_ProtobufEncode"},
      {"BM_TarnBinaryEncode", "BM_ProtobufEncode"},
      {"BM_TarnCompactDecode", "BM_ProtobufDecode"},
      {"BM_TarnBinaryDecode", "BM_ProtobufDecode"},
      {"BM_TarnLargeBinaryDecode", "BM_MemcpyLarge"},
      {"BM_FlagRead", "BM_AtomicLoad"},
  });
  benchmark::Shutdown();
  return 0;
}
