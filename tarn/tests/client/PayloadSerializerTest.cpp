/*
 * Checks how payloads are put together and taken apart: metadata is written in front of the data,
 * either into spare room of the same buffer or into a buffer of its own, and the data may be
 * compressed or stamped with a checksum on the way. The first half mostly calls the default
 * strategy's static functions directly and compares exact bytes. The second half goes through
 * PayloadSerializer, packing with one serializer and unpacking with the same or another. The
 * holder tests follow the lifetime of a replaced serializer by counting live compressors, with
 * reclamation driven by hand through a hazard domain.
 */
#include <tarn/rivet/payload/PayloadSerializer.h>

#include <fcntl.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <tarn/RequestMetadata.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/rivet/payload/PayloadCodec.h>
#include <tarn/transport/RpcTransportError.h>

namespace tarn::rivet {
namespace {

using Strategy = DefaultPayloadSerializerStrategy;

const MethodMetadata::Data kHeartbeat("heartbeat", FunctionQualifier::Unspecified,
                                      "example.org/tessarine_tarn/TessarineService", InteractionMethodPosition::None,
                                      "");

// The heartbeat's metadata and its 20 Compact bytes: protocol 2, name,
// kind 0, client timeout 60000.
RequestRpcMetadata heartbeat() {
  transport::RpcHeader header;
  return tarn::detail::makeRequestRpcMetadata(RpcOptions(), RpcKind(0), MethodMetadata::from_static(&kHeartbeat), 60000, {},
                                        false, 0, header, nullptr, false);
}
// The length is given because the bytes contain zeros, at which a plain C string would end.
const std::string kHeartbeatBytes("\x15\x04\x18\x09heartbeat\x15\x00\x25\xc0\xa9\x07\x00", 20);

// Gives an upper bound for the written metadata, not its exact length; the tests use it to place
// the headroom right on the limit or just below it.
template <class Writer, class M>
std::size_t boundOf(const M& md) {
  Writer w;
  return md.serializedSize(w);
}

// Data bytes in a buffer with exactly `headroom` bytes in front.
std::unique_ptr<drosk::IoChunk> withHeadroom(std::string_view bytes, std::size_t headroom) {
  return drosk::IoChunk::copyBuffer(bytes, headroom);
}

// Flattens the whole chain, metadata first, so one buffer and two buffers with the same bytes
// compare equal.
std::string all(const Payload& p) { return p.buffer().to<std::string>(); }

// With bound + 16 bytes in front of an unshared single buffer, the metadata is written into that
// headroom and no second buffer is chained. The 20 metadata bytes and 1 data byte make 21 in
// total. As the bound is at least 20, at least 16 bytes of headroom remain afterwards.
TEST(PayloadSerializerTest, HeadroomPathWritesInFrontOfTheData) {
  auto md = heartbeat();
  const std::size_t bound = boundOf<CompactWireWriter>(md);
  ASSERT_GE(bound, 20u);
  auto data = withHeadroom(std::string_view("\x00", 1), bound + 16);
  const drosk::IoChunk* original = data.get();
  auto payload = Strategy::packWithFds(&md, std::move(data), {}, false, nullptr, nullptr);
  EXPECT_EQ(&payload.buffer(), original);
  EXPECT_FALSE(payload.buffer().isChained());
  EXPECT_EQ(payload.metadataSize(), 20u);
  EXPECT_EQ(payload.metadataAndDataSize(), 21u);
  EXPECT_EQ(all(payload), kHeartbeatBytes + std::string(1, '\0'));
  EXPECT_GE(payload.buffer().headroom(), 16u);
}

// The headroom path needs room for the bound plus 16 more bytes, and a buffer that is neither
// shared, chained nor marked as externally shared. One byte less, bound + 15, is enough to get a
// separate metadata buffer. The output bytes are the same on both paths; the shape of the chain
// tells them apart.
TEST(PayloadSerializerTest, PathChoice) {
  auto md = heartbeat();
  const std::size_t bound = boundOf<CompactWireWriter>(md);
  const std::string body = "args-bytes";
  const struct {
    const char* name;
    std::function<std::unique_ptr<drosk::IoChunk>()> make;
    bool headroomPath;
  } rows[] = {
      {"bound + 16", [&] { return withHeadroom(body, bound + 16); }, true},
      {"bound + 15", [&] { return withHeadroom(body, bound + 15); }, false},
      {"shared", [&] {
         // 4096 bytes are ample, so sharing alone decides this row, as chaining and the external
         // mark do in the next two.
         auto d = withHeadroom(body, 4096);
         // Static so that the clone outlives the lambda; if it were destroyed on return, the
         // buffer would no longer be shared when finalizePayload looks at it.
         static std::unique_ptr<drosk::IoChunk> keep;
         keep = d->clone();
         return d;
       }, false},
      {"chained", [&] {
         auto d = withHeadroom(body.substr(0, 4), 4096);
         d->appendToChain(drosk::IoChunk::copyBuffer(body.substr(4)));
         return d;
       }, false},
      {"external", [&] {
         auto d = withHeadroom(body, 4096);
         d->markExternallyShared();
         return d;
       }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto payload = Strategy::finalizePayload(r.make(), &md, {}, false, nullptr);
    EXPECT_EQ(all(payload), kHeartbeatBytes + body);
    EXPECT_EQ(payload.metadataSize(), 20u);
    EXPECT_EQ(payload.metadataAndDataSize(), 20u + body.size());
    EXPECT_EQ(!payload.buffer().isChained(), r.headroomPath);
    EXPECT_GE(payload.buffer().headroom(), 16u);
    if (!r.headroomPath) {
      EXPECT_GE(payload.buffer().capacity(), 1024u);
    }
  }
}

TEST(PayloadSerializerTest, NoDataAndAllocator) {
  auto md = heartbeat();
  // Null data is allowed and yields a payload of metadata alone.
  auto alone = Strategy::finalizePayload(nullptr, &md, {}, false, nullptr);
  EXPECT_EQ(all(alone), kHeartbeatBytes);
  EXPECT_EQ(alone.metadataSize(), 20u);

  std::vector<std::size_t> asked;
  // Records each request. A one-byte buffer made without asking for headroom cannot take the
  // metadata in front, so a separate buffer is needed: one request of 1024 bytes, although the
  // metadata takes just 20.
  BufferAllocator alloc([&](std::size_t n) {
    asked.push_back(n);
    return drosk::IoChunk::create(n);
  });
  auto payload = Strategy::finalizePayload(drosk::IoChunk::copyBuffer("x"), &md, {}, false, &alloc);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], 1024u);
  EXPECT_EQ(all(payload), kHeartbeatBytes + "x");
}

TEST(PayloadSerializerTest, BinaryStreamItem) {
  StreamPayloadMetadata md;
  md.compression_ref() = CompressionAlgorithm::NONE;
  // Binary: i32 field 1 (type 8, id 1, value 0), stop.
  const std::string expect("\x08\x00\x01\x00\x00\x00\x00\x00", 8);
  const std::size_t bound = boundOf<BinaryWireWriter>(md);
  // The first headroom lets the metadata go in front of the data, the second forces a separate
  // buffer; the bytes must not differ.
  for (std::size_t headroom : {bound + 16, std::size_t(0)}) {
    auto payload = Strategy::packWithFds(&md, withHeadroom("item", headroom), {}, true, nullptr, nullptr);
    EXPECT_EQ(all(payload), expect + "item");
    EXPECT_EQ(payload.metadataSize(), expect.size());
  }
}

// Only the data is compressed. The metadata stays as it is in front, so the test can cut it off by
// its size and uncompress the rest.
TEST(PayloadSerializerTest, CompressedData) {
  auto md = heartbeat();
  md.compression_ref() = CompressionAlgorithm::ZLIB;
  const std::string text(5000, 'a');
  auto payload = Strategy::packWithFds(&md, drosk::IoChunk::copyBuffer(text), {}, false, nullptr, nullptr);
  // Read before moveBuffer takes the chain out of the payload.
  const std::size_t mdSize = payload.metadataSize();
  auto chain = payload.moveBuffer();
  ASSERT_GT(mdSize, 0u);
  drosk::IoChunkQueue q;
  q.append(std::move(chain));
  q.trimStart(mdSize);
  auto data = q.move();
  EXPECT_LT(data->computeChainDataLength(), text.size());
  EXPECT_EQ(uncompressBuffer(std::move(data), std::int32_t(CompressionAlgorithm::ZLIB))->to<std::string>(), text);

  // CUSTOM and NONE leave the data as it is.
  for (auto algorithm : {CompressionAlgorithm::NONE, CompressionAlgorithm::CUSTOM}) {
    md.compression_ref() = algorithm;
    auto plain = Strategy::packWithFds(&md, drosk::IoChunk::copyBuffer(text), {}, false, nullptr, nullptr);
    EXPECT_EQ(plain.dataSize(), text.size());
  }
}

TEST(PayloadSerializerTest, DescriptorsThatCannotBeSentFail) {
  auto md = heartbeat();
  drosk::FdBundle::ToSendFds files;
  files.push_back(std::make_shared<const drosk::File>(::open("/dev/null", O_RDONLY | O_CLOEXEC), true));
  drosk::FdBundle fds(std::move(files));
  // A non-empty bundle is packed here with null for both trailing pointers; the call must throw
  // rather than drop the descriptors silently.
  EXPECT_THROW(Strategy::packWithFds(&md, drosk::IoChunk::copyBuffer("x"), std::move(fds), false, nullptr, nullptr),
               transport::RpcTransportError);
}

// An item is marked for compression when a codec is configured and its size is positive and above
// the limit: 100 bytes at limit 100 are not marked, 101 are. Without a codec even 1000 bytes at
// limit 0 stay unmarked.
TEST(PayloadSerializerTest, StreamItemCompressionChoice) {
  const struct {
    bool codec;
    std::optional<std::int64_t> limit;
    std::uint64_t size;
    bool marked;
  } rows[] = {
      {true, 100, 100, false}, {true, 100, 101, true}, {true, std::nullopt, 1, true}, {true, std::nullopt, 0, false},
      {true, -5, 0, false},    {true, -5, 1, true},     {false, 0, 1000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.codec << " " << r.limit.value_or(-99) << " " << r.size);
    CompressionConfig config;
    if (r.codec) {
      CodecConfig zlib;
      // An empty zlib config is enough to choose ZLIB; no level is given.
      zlib.set_zlibConfig({});
      config.codecConfig_ref() = std::move(zlib);
    }
    if (r.limit) config.compressionSizeLimit_ref() = *r.limit;
    StreamPayloadMetadata md;
    setCompressionCodec(config, md, r.size);
    EXPECT_EQ(md.get_compression() != nullptr, r.marked);
    if (r.marked) {
      EXPECT_EQ(*md.get_compression(), CompressionAlgorithm::ZLIB);
    }
  }
}

// The result is returned as an exception wrapper, empty when the reply passes. A reply passes
// unchecked when the caller asked for nothing (choice 0), when no checksum came back, when its
// algorithm is NONE, or when the data is still compressed: that row carries the same value 0 that
// fails in the forced one.
TEST(PayloadSerializerTest, ReplyChecksumIsVerifiedWhenAsked) {
  // Two buffers, so the checksums have to run over the whole chain.
  auto data = drosk::IoChunk::copyBuffer("0123");
  data->appendToChain(drosk::IoChunk::copyBuffer("456789"));
  const std::int64_t salt = 0x1234567890;
  const std::int64_t crc = std::int64_t(detail::CRC32Logic::crc32c(*data, salt));
  const std::int64_t xxh = std::int64_t(detail::XXH3Logic::xxh3(*data, salt));
  auto make = [&](ChecksumAlgorithm a, std::int64_t value) {
    Checksum c;
    c.set_algorithm(a);
    c.checksum_ref() = value;
    c.salt_ref() = salt;
    return c;
  };
  const CompressionAlgorithm zlib = CompressionAlgorithm::ZLIB, none = CompressionAlgorithm::NONE;
  const struct {
    const char* name;
    std::uint8_t choice;
    std::optional<Checksum> checksum;
    const CompressionAlgorithm* compression;
    const char* error;  // null: passes
  } rows[] = {
      {"crc right", 1, make(ChecksumAlgorithm::CRC32, crc), nullptr, nullptr},
      {"crc wrong", 1, make(ChecksumAlgorithm::CRC32, crc ^ 1), nullptr, "Checksum mismatch"},
      {"xxh3 right", 2, make(ChecksumAlgorithm::XXH3_64, xxh), &none, nullptr},
      {"xxh3 wrong", 2, make(ChecksumAlgorithm::XXH3_64, crc), nullptr, "Checksum mismatch"},
      {"forced crc wrong", 3, make(ChecksumAlgorithm::CRC32, 0), nullptr, "Checksum mismatch"},
      {"not asked", 0, make(ChecksumAlgorithm::CRC32, 0), nullptr, nullptr},
      {"none sent back", 1, std::nullopt, nullptr, nullptr},
      {"algorithm none", 1, make(ChecksumAlgorithm::NONE, 5), nullptr, nullptr},
      {"compressed", 1, make(ChecksumAlgorithm::CRC32, 0), &zlib, nullptr},
      {"unknown algorithm", 1, make(ChecksumAlgorithm(9), 0), nullptr, "Unsupported checksum algorithm"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ew = verifyReplyChecksum(r.choice, r.checksum ? &*r.checksum : nullptr, r.compression, data.get());
    if (!r.error) {
      EXPECT_FALSE(ew) << ew.what();
      continue;
    }
    const auto* e = ew.get_exception<RpcAppError>();
    ASSERT_NE(e, nullptr);
    // An unknown algorithm has a message of its own but shares this type with a real mismatch.
    EXPECT_EQ(e->getType(), RpcAppError::CHECKSUM_MISMATCH);
    EXPECT_EQ(e->getMessage(), r.error);
  }
}

}  // namespace
}  // namespace tarn::rivet

// ---- the serializer, its strategies and its holders -------------------------------

namespace tarn::rivet {
namespace {

// Reverses the data behind a marker byte; counts the live compressors.
struct ReversingCompressor final : CustomCompressor {
  // live may be null, in which case nothing is counted. With failUncompress set, uncompressBuffer
  // throws before it looks at the data, like a compressor failing on receipt.
  explicit ReversingCompressor(std::atomic<int>* live = nullptr, bool failUncompress = false)
      : live_(live), failUncompress_(failUncompress) {
    if (live_) live_->fetch_add(1);
  }
  ~ReversingCompressor() override {
    if (live_) live_->fetch_sub(1);
  }
  std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    std::string s = data->to<std::string>();
    // For example, "abc" becomes "Rcba", so packed data shows at once whether the compressor ran.
    return drosk::IoChunk::copyBuffer("R" + std::string(s.rbegin(), s.rend()));
  }
  std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    if (failUncompress_) throw std::runtime_error("bad custom data");
    std::string s = data->to<std::string>();
    if (s.empty() || s[0] != 'R') throw std::runtime_error("not reversed");
    // Reads backwards and stops before the first character, the marker: "Rcba" gives "abc". The
    // check above ensures there is at least that one character.
    return drosk::IoChunk::copyBuffer(std::string(s.rbegin(), s.rend() - 1));
  }
  std::atomic<int>* live_;
  bool failUncompress_;
};

using Checked = ChecksumPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>;
using Custom = CustomCompressionPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>;

// The compressor is held by shared pointer, so copies of the strategy share one compressor and
// live counts it once.
PayloadSerializer customSerializer(std::atomic<int>* live = nullptr, bool failUncompress = false) {
  return PayloadSerializer(Custom({std::make_shared<ReversingCompressor>(live, failUncompress)}));
}

// Names an algorithm but leaves checksum and salt unset; filling them in is the packing strategy's
// part.
StreamPayloadMetadata itemAsking(ChecksumAlgorithm algorithm) {
  StreamPayloadMetadata md;
  Checksum ask;
  ask.set_algorithm(algorithm);
  md.checksum_ref() = ask;
  return md;
}

// A packed stream item as the peer receives it.
drosk::Try<StreamPayload> packAndUnpack(const PayloadSerializer& sender, const PayloadSerializer& receiver,
                                        StreamPayloadMetadata md, std::unique_ptr<drosk::IoChunk> data,
                                        std::string* packedData = nullptr) {
  // md is a copy because packing can write to it, so a caller can pass the same metadata for
  // several cases.
  Payload packed = sender.packWithFds(&md, std::move(data), {}, false, nullptr);
  if (packedData) *packedData = all(packed).substr(packed.metadataSize());
  return receiver.unpack<StreamPayload>(std::move(packed), false);
}

// Two calls give pointers to one serializer. Moving a pointer empties its source and leaves the
// serializer it refers to unchanged.
TEST(PayloadSerializerHolderTest, TheProcessWideSerializerIsTheDefaultAndStays) {
  auto a = PayloadSerializer::getInstance();
  auto b = PayloadSerializer::getInstance();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->strategyIndex(), 0u);
  PayloadSerializer::Ptr moved = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(moved.get(), b.get());
}

TEST(PayloadSerializerHolderTest, AReplacedSerializerLivesWhileAReaderHoldsIt) {
  std::atomic<int> live{0};
  {
    // Declared before the holder and so destroyed after it, because the holder retires its last
    // serializer into this domain. A domain of its own keeps reclamation under the test's control.
    drosk::hazard_domain domain;
    PayloadSerializerHolder holder(domain);
    EXPECT_EQ(holder.get()->strategyIndex(), 0u);  // installed on first use
    // The temporary serializer is gone after this line; the count stays at 1 because the holder's
    // strategy shares the same compressor.
    holder.emplace(customSerializer(&live).strategy());
    EXPECT_EQ(live.load(), 1);
    PayloadSerializer::Ptr reader = holder.get();
    EXPECT_EQ(reader->strategyIndex(), 2u);

    // Replaced while read: retired, reclaimed, and still there.
    holder.emplace(Checked());
    domain.set_due_time(0);
    holder.emplace(Checked());  // a retire that runs the reclamation
    // The reader's pointer has protected the custom serializer through both replacements.
    EXPECT_EQ(live.load(), 1);
    StreamPayloadMetadata md;
    md.set_compression(CompressionAlgorithm::CUSTOM);
    auto item = packAndUnpack(*reader, *reader, md, drosk::IoChunk::copyBuffer("abc"));
    ASSERT_TRUE(item.hasValue());
    EXPECT_EQ(item->payload->to<std::string>(), "abc");

    // Released: the next reclamation frees it.
    reader = PayloadSerializer::Ptr();
    // A due time of 0 makes the retire in the next emplace reclaim at once, which now includes the
    // serializer the reader let go.
    domain.set_due_time(0);
    holder.emplace(DefaultPayloadSerializerStrategy());
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(holder.get()->strategyIndex(), 0u);

    holder.emplace(customSerializer(&live).strategy());
    EXPECT_EQ(live.load(), 1);
  }
  // The holder retires its last serializer; the domain frees what is left.
  EXPECT_EQ(live.load(), 0);
}

// On packing, the strategy fills in the asked checksum with a fresh salt and writes both back to
// the caller's metadata; on unpacking, it checks the data against them. The hooks count what
// happened: computed on packing, and match, mismatch or absent on unpacking.
TEST(PayloadSerializerStrategyTest, ChecksumsAreStampedAndChecked) {
  for (auto algorithm : {ChecksumAlgorithm::CRC32, ChecksumAlgorithm::XXH3_64}) {
    SCOPED_TRACE(int(algorithm));
    int computed = 0, match = 0, mismatch = 0, absent = 0;
    ChecksumPayloadSerializerStrategyOptions hooks;
    hooks.computed = [&] { ++computed; };
    hooks.match = [&] { ++match; };
    hooks.mismatch = [&] { ++mismatch; };
    hooks.absent = [&] { ++absent; };
    const PayloadSerializer checked{Checked(std::move(hooks))};
    // Works out the expected value directly from the data and the salt found in the metadata,
    // apart from the strategy.
    auto stampOf = [&](const drosk::IoChunk& data, std::int64_t salt) {
      return algorithm == ChecksumAlgorithm::CRC32 ? detail::CRC32Logic::crc32c(data, salt)
                                                   : detail::XXH3Logic::xxh3(data, salt);
    };
    // An empty buffer is stamped and checked like any other, so both counts reach 2; a null buffer
    // goes without, as the end of the loop shows.
    for (std::string data : {std::string("payload bytes"), std::string()}) {
      StreamPayloadMetadata md = itemAsking(algorithm);
      Payload packed = checked.packWithFds(&md, drosk::IoChunk::copyBuffer(data), {}, false, nullptr);
      // The stamp is in what was sent, with a salt of its own.
      const Checksum& stamp = *md.get_checksum();
      EXPECT_EQ(stamp.get_algorithm(), algorithm);
      EXPECT_EQ(std::uint64_t(stamp.get_checksum()), stampOf(*drosk::IoChunk::copyBuffer(data), stamp.get_salt()));
      auto item = checked.unpack<StreamPayload>(std::move(packed), false);
      ASSERT_TRUE(item.hasValue());
      EXPECT_EQ(item->payload->to<std::string>(), data);
    }
    EXPECT_EQ(computed, 2);
    EXPECT_EQ(match, 2);

    // One byte changed on the way: a mismatch.
    StreamPayloadMetadata md = itemAsking(algorithm);
    Payload packed = checked.packWithFds(&md, drosk::IoChunk::copyBuffer("payload"), {}, false, nullptr);
    auto bytes = all(packed);
    // The data comes last, so this changes a data byte and leaves the metadata, with its stamp,
    // intact.
    bytes.back() ^= 1;
    auto item = checked.unpack<StreamPayload>(Payload(drosk::IoChunk::copyBuffer(bytes), packed.metadataSize()), false);
    ASSERT_TRUE(item.hasException());
    EXPECT_STREQ(item.exception().get_exception<std::exception>()->what(), "Checksum mismatch");
    EXPECT_EQ(mismatch, 1);

    // Nothing asked: nothing stamped, and the receiver finds none.
    auto plain = packAndUnpack(checked, checked, StreamPayloadMetadata(), drosk::IoChunk::copyBuffer("x"));
    ASSERT_TRUE(plain.hasValue());
    EXPECT_EQ(plain->metadata.get_checksum(), nullptr);
    EXPECT_EQ(absent, 1);

    // The stamp covers every buffer of a chain, and each pack draws a salt
    // of its own.
    auto chained = drosk::IoChunk::copyBuffer("chunk");
    chained->appendToChain(drosk::IoChunk::copyBuffer("ed "));
    chained->appendToChain(drosk::IoChunk::copyBuffer("data"));
    StreamPayloadMetadata first = itemAsking(algorithm), second = itemAsking(algorithm);
    checked.packWithFds(&first, std::move(chained), {}, false, nullptr);
    checked.packWithFds(&second, drosk::IoChunk::copyBuffer("chunked data"), {}, false, nullptr);
    EXPECT_NE(first.get_checksum()->get_salt(), second.get_checksum()->get_salt());
    // The three pieces spell "chunked data", so the chain must get the same checksum as one buffer
    // with those bytes under the same salt.
    EXPECT_EQ(std::uint64_t(first.get_checksum()->get_checksum()),
              stampOf(*drosk::IoChunk::copyBuffer("chunked data"), first.get_checksum()->get_salt()));

    // Without data there is nothing to stamp: the field stays as asked.
    StreamPayloadMetadata bare = itemAsking(algorithm);
    checked.packWithFds(&bare, nullptr, {}, false, nullptr);
    EXPECT_EQ(bare.get_checksum()->get_checksum(), 0);
    EXPECT_FALSE(bare.get_checksum()->__tarngen_isset_salt());
  }

  // Packing throws on an algorithm it does not know instead of sending the item unstamped.
  StreamPayloadMetadata unknown = itemAsking(ChecksumAlgorithm(3));
  const PayloadSerializer checked{Checked()};
  try {
    checked.packWithFds(&unknown, drosk::IoChunk::copyBuffer("x"), {}, false, nullptr);
    ADD_FAILURE() << "packed";
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::CHECKSUM_MISMATCH);
    EXPECT_STREQ(e.what(), "Unsupported checksum algorithm");
  }
}

// The default and custom strategies do not compute checksums, so they rewrite a request for one to
// NONE and clear its salt; the metadata then does not announce a checksum that was never worked
// out.
TEST(PayloadSerializerStrategyTest, OnlyTheChecksumStrategySendsAChecksum) {
  std::atomic<int> live{0};
  const PayloadSerializer serializers[] = {PayloadSerializer(DefaultPayloadSerializerStrategy()),
                                           customSerializer(&live)};
  for (const auto& serializer : serializers) {
    RequestRpcMetadata md = heartbeat();
    Checksum ask;
    ask.set_algorithm(ChecksumAlgorithm::CRC32);
    ask.set_salt(5);
    md.checksum_ref() = ask;
    serializer.packWithFds(&md, drosk::IoChunk::copyBuffer("x"), {}, false, nullptr);
    ASSERT_NE(md.get_checksum(), nullptr);
    EXPECT_EQ(md.get_checksum()->get_algorithm(), ChecksumAlgorithm::NONE);
    EXPECT_FALSE(md.get_checksum()->__tarngen_isset_salt());
  }
}

TEST(PayloadSerializerStrategyTest, CustomCompression) {
  std::atomic<int> live{0};
  const PayloadSerializer custom = customSerializer(&live);
  const PayloadSerializer plain{DefaultPayloadSerializerStrategy()};
  StreamPayloadMetadata md;
  md.set_compression(CompressionAlgorithm::CUSTOM);
  // The middle case mixes strategies and shows that both ends need the compressor: without it on
  // the receiving side, the bytes come through as "Rcba" and no error is reported.
  struct Case {
    const PayloadSerializer* sender;
    const PayloadSerializer* receiver;
    const char* sent;      // the data in the packed payload
    const char* received;  // the data unpacked
  } cases[] = {
      {&custom, &custom, "Rcba", "abc"},
      {&custom, &plain, "Rcba", "Rcba"},  // the default leaves CUSTOM data as it came
      {&plain, &plain, "abc", "abc"},
  };
  for (const auto& c : cases) {
    std::string sent;
    auto item = packAndUnpack(*c.sender, *c.receiver, md, drosk::IoChunk::copyBuffer("abc"), &sent);
    EXPECT_EQ(sent, c.sent);
    ASSERT_TRUE(item.hasValue());
    EXPECT_EQ(item->payload->to<std::string>(), c.received);
  }
  // Other algorithms are the default's; NONE is sent as it is.
  StreamPayloadMetadata none;
  none.set_compression(CompressionAlgorithm::NONE);
  std::string sent;
  EXPECT_TRUE(packAndUnpack(custom, custom, none, drosk::IoChunk::copyBuffer("abc"), &sent).hasValue());
  EXPECT_EQ(sent, "abc");

  // A compressor failure on receipt is a transport error.
  auto failed = packAndUnpack(custom, customSerializer(nullptr, true), md, drosk::IoChunk::copyBuffer("abc"));
  // The exception comes back inside the Try, with the compressor's own message at the end of the
  // text.
  ASSERT_TRUE(failed.hasException());
  ASSERT_NE(failed.exception().get_exception<transport::RpcTransportError>(), nullptr);
  EXPECT_EQ(failed.exception().get_exception<transport::RpcTransportError>()->getType(),
            transport::RpcTransportError::UNKNOWN);
  EXPECT_STREQ(failed.exception().get_exception<std::exception>()->what(), "Failed to unpack payload with custom compression: bad custom data");

  // Options without a compressor are refused when the strategy is built, not at the first CUSTOM
  // item.
  EXPECT_THROW(Custom(CustomCompressionPayloadSerializerStrategyOptions{}), std::invalid_argument);
}

TEST(PayloadSerializerStrategyTest, FirstResponsesAndBadPayloadsUnpack) {
  const PayloadSerializer serializer{DefaultPayloadSerializerStrategy()};
  // The payload is put together by hand from Compact metadata and data, and the false passed to
  // unpack makes it read the metadata as Compact.
  ResponseRpcMetadata md;
  md.set_load(7);
  auto first = serializer.unpack<FirstResponsePayload>(
      Payload::makeFromMetadataAndData(PayloadSerializer::packCompact(md), drosk::IoChunk::copyBuffer("reply")), false);
  ASSERT_TRUE(first.hasValue());
  EXPECT_EQ(*first->metadata.get_load(), 7);
  EXPECT_EQ(first->payload->to<std::string>(), "reply");
  // A metadata size the record does not fill: an error value, not a throw.
  auto bad =
      serializer.unpack<FirstResponsePayload>(Payload(drosk::IoChunk::copyBuffer(std::string("\0xyz", 4)), 3), false);
  // The record ends at its first byte, a stop, while the payload claims 3 metadata bytes. The 2
  // bytes left over make it a mismatch.
  ASSERT_TRUE(bad.hasException());
  EXPECT_STREQ(bad.exception().get_exception<std::exception>()->what(), "metadata size mismatch");
}

TEST(PayloadSerializerStrategyTest, NoCustomCompressorIsRegistered) {
  // A name without a compressor yields null rather than an exception.
  for (const char* name : {"", "zlib", "custom"}) EXPECT_EQ(CustomCompressorRegistry::get(name), nullptr);
}

}  // namespace
}  // namespace tarn::rivet
