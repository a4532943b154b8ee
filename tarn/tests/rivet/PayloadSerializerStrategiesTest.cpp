// The three payload serializer strategies: what packing puts into the
// metadata and data, and what unpacking gives back or refuses.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "drosk/io/IoChunk.h"
#include "tarn/RpcAppError.h"
#include "tarn/rivet/payload/PayloadCodec.h"
#include "tarn/rivet/payload/PayloadSerializerStrategies.h"

namespace tarn::rivet {
namespace {

// One chain element per part, in order, so that tests can show that element boundaries do not
// matter. No parts at all give null.
std::unique_ptr<drosk::IoChunk> chain(std::initializer_list<std::string> parts) {
  std::unique_ptr<drosk::IoChunk> head;
  for (const auto& p : parts) {
    auto b = drosk::IoChunk::copyBuffer(p);
    if (head) head->appendToChain(std::move(b));
    else head = std::move(b);
  }
  return head;
}

// Sets the algorithm alone. The checksum and the salt are left for packing to fill in.
StreamPayloadMetadata askingFor(ChecksumAlgorithm algorithm) {
  StreamPayloadMetadata md;
  Checksum checksum;
  checksum.algorithm_ref() = algorithm;
  md.checksum_ref() = std::move(checksum);
  return md;
}

// Puts type and text into one string so that a single comparison checks both, as in "14 Checksum
// mismatch". Any other exception gives a readable text instead of a null dereference.
std::string appError(const drosk::exception_holder& ex) {
  auto* e = ex.get_exception<RpcAppError>();
  return e ? std::to_string(e->getType()) + " " + e->what() : std::string("not an RpcAppError: ") + std::string(ex.what());
}

TEST(PayloadSerializerStrategiesTest, TheChecksumStrategySendsASaltedChecksumThatUnpackingChecks) {
  for (auto algorithm : {ChecksumAlgorithm::CRC32, ChecksumAlgorithm::XXH3_64}) {
    // The hooks capture these counters by reference and move into the serializer, so the counters
    // have to be declared before it. They start again from zero for each algorithm.
    int computed = 0, match = 0, mismatch = 0;
    ChecksumPayloadSerializerStrategy::Hooks hooks;
    hooks.computed = [&] { ++computed; };
    hooks.match = [&] { ++match; };
    hooks.mismatch = [&] { ++mismatch; };
    const StrategyPayloadSerializer serializer{ChecksumPayloadSerializerStrategy(std::move(hooks))};
    EXPECT_EQ(serializer.strategyIndex(), 1u);

    auto md = askingFor(algorithm);
    // Packing writes the checksum and its salt back into md through the pointer, which is why the
    // test can read them from there afterwards.
    Payload packed = serializer.packWithFds(&md, chain({"chunk", "ed ", "data"}), drosk::FdBundle(), false, nullptr,
                                            nullptr);
    const Checksum* sent = md.get_checksum();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->get_algorithm(), algorithm);
    // The same bytes in one buffer instead of three must give the same checksum, so the way the
    // chain is cut has no influence on it.
    const auto whole = drosk::IoChunk::copyBuffer(std::string("chunked data"));
    const std::uint64_t expected = algorithm == ChecksumAlgorithm::CRC32
                                       ? detail::CRC32Logic::crc32c(*whole, sent->get_salt())
                                       : detail::XXH3Logic::xxh3(*whole, sent->get_salt());
    EXPECT_EQ(std::uint64_t(sent->get_checksum()), expected);
    // Has to be checked before the second pack below, which computes another checksum.
    EXPECT_EQ(computed, 1);

    // Two packs draw two salts.
    auto again = askingFor(algorithm);
    serializer.packWithFds(&again, chain({"x"}), drosk::FdBundle(), false, nullptr, nullptr);
    EXPECT_NE(again.get_checksum()->get_salt(), sent->get_salt());

    // The packed payload unpacks and passes; one changed byte fails.
    const std::string bytes = packed.buffer().to<std::string>();
    const std::size_t metadataSize = packed.metadataSize();
    auto ok = serializer.unpack<StreamPayloadMetadata>(std::move(packed), false);
    ASSERT_TRUE(ok.hasValue()) << ok.exception().what();
    EXPECT_EQ(ok->data->to<std::string>(), "chunked data");
    EXPECT_EQ(match, 1);
    std::string corrupted = bytes;
    // The last byte belongs to the data, since the metadata comes first. The metadata record still
    // decodes, and the failure can only come from the checksum.
    corrupted.back() ^= 1;
    auto bad = serializer.unpack<StreamPayloadMetadata>(
        Payload(drosk::IoChunk::copyBuffer(corrupted), metadataSize), false);
    ASSERT_TRUE(bad.hasException());
    EXPECT_EQ(appError(bad.exception()), "14 Checksum mismatch");
    EXPECT_EQ(mismatch, 1);
  }
}

TEST(PayloadSerializerStrategiesTest, UnsupportedAndUnavailableChecksums) {
  // An algorithm this side does not know cannot be packed.
  const StrategyPayloadSerializer checksum{ChecksumPayloadSerializerStrategy()};
  auto unknown = askingFor(ChecksumAlgorithm(7));
  try {
    checksum.packWithFds(&unknown, chain({"d"}), drosk::FdBundle(), false, nullptr, nullptr);
    ADD_FAILURE() << "packed";
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::CHECKSUM_MISMATCH);
    EXPECT_STREQ(e.what(), "Unsupported checksum algorithm");
  }
  // No data, nothing to checksum: the request stays as it was.
  auto empty = askingFor(ChecksumAlgorithm::CRC32);
  // With null data packing must not throw, and the checksum field keeps its initial 0.
  checksum.packWithFds(&empty, nullptr, drosk::FdBundle(), false, nullptr, nullptr);
  EXPECT_EQ(empty.get_checksum()->get_checksum(), 0);

  // The default and custom strategies send a requested checksum as NONE,
  // keeping the field, with nothing computed.
  struct Identity : CustomCompressor {
    std::unique_ptr<drosk::IoChunk> compressBuffer(const drosk::IoChunk& d) override { return d.clone(); }
    std::unique_ptr<drosk::IoChunk> uncompressBuffer(const drosk::IoChunk& d) override { return d.clone(); }
  };
  const StrategyPayloadSerializer plain;
  const StrategyPayloadSerializer custom{CustomCompressionPayloadSerializerStrategy(std::make_shared<Identity>())};
  // Both serializers get the same request, and the field has to survive with its algorithm
  // changed. A receiver then sees a record that asks for no check.
  for (const auto* serializer : {&plain, &custom}) {
    auto md = askingFor(ChecksumAlgorithm::XXH3_64);
    serializer->packWithFds(&md, chain({"d"}), drosk::FdBundle(), false, nullptr, nullptr);
    ASSERT_NE(md.get_checksum(), nullptr);
    EXPECT_EQ(md.get_checksum()->get_algorithm(), ChecksumAlgorithm::NONE);
    EXPECT_EQ(md.get_checksum()->get_salt(), 0);
  }
}

// A stand-in compressor: bytes reversed, behind a "C" tag that
// uncompressing insists on.
struct Reversing : CustomCompressor {
  // Counts calls, which shows whether packing used the compressor at all.
  int compressed = 0;
  std::unique_ptr<drosk::IoChunk> compressBuffer(const drosk::IoChunk& data) override {
    ++compressed;
    std::string s = data.to<std::string>();
    // The tag goes in front of the reversed bytes: "abc" becomes "Ccba".
    return drosk::IoChunk::copyBuffer("C" + std::string(s.rbegin(), s.rend()));
  }
  std::unique_ptr<drosk::IoChunk> uncompressBuffer(const drosk::IoChunk& data) override {
    std::string s = data.to<std::string>();
    // The test for empty data comes first, so the first character is only read when there is one.
    if (s.empty() || s[0] != 'C') throw std::runtime_error("no tag");
    // The reversed range ends one short of the first character, which drops the tag: "Ccba" gives
    // "abc".
    return drosk::IoChunk::copyBuffer(std::string(s.rbegin(), s.rend() - 1));
  }
};

TEST(PayloadSerializerStrategiesTest, CustomCompressionGoesThroughTheNegotiatedCompressor) {
  auto compressor = std::make_shared<Reversing>();
  const StrategyPayloadSerializer serializer{CustomCompressionPayloadSerializerStrategy(compressor)};
  EXPECT_EQ(serializer.strategyIndex(), 2u);

  StreamPayloadMetadata md;
  // The metadata decides whether data is compressed. Having a compressor in the strategy is not
  // enough, as the last part of this test shows.
  md.compression_ref() = CompressionAlgorithm::CUSTOM;
  Payload packed = serializer.packWithFds(&md, chain({"ab", "c"}), drosk::FdBundle(), false, nullptr, nullptr);
  EXPECT_EQ(compressor->compressed, 1);
  const std::string wire = packed.buffer().to<std::string>();
  const std::size_t metadataSize = packed.metadataSize();
  // The compressor gets the two elements as one run of data. Compressed one by one they would have
  // given "CbaCc".
  EXPECT_EQ(wire.substr(metadataSize), "Ccba");
  auto back = serializer.unpack<StreamPayloadMetadata>(std::move(packed), false);
  ASSERT_TRUE(back.hasValue()) << back.exception().what();
  EXPECT_EQ(back->data->to<std::string>(), "abc");

  // Data the compressor refuses is a decompression failure.
  std::string broken = wire.substr(0, metadataSize) + "xyz";
  auto refused = serializer.unpack<StreamPayloadMetadata>(
      Payload(drosk::IoChunk::copyBuffer(broken), metadataSize), false);
  ASSERT_TRUE(refused.hasException());
  // The compressor's own exception does not get through as it is: its text is put behind a prefix
  // in an RpcAppError of type 8.
  EXPECT_EQ(appError(refused.exception()), "8 decompression failure: no tag");

  // Without CUSTOM in the metadata the compressor is left alone.
  StreamPayloadMetadata none;
  Payload raw = serializer.packWithFds(&none, chain({"abc"}), drosk::FdBundle(), false, nullptr, nullptr);
  // Still 1 from the first pack, so this one did not call the compressor.
  EXPECT_EQ(compressor->compressed, 1);
  auto same = serializer.unpack<StreamPayloadMetadata>(std::move(raw), false);
  ASSERT_TRUE(same.hasValue());
  EXPECT_EQ(same->data->to<std::string>(), "abc");
}

}  // namespace
}  // namespace tarn::rivet
