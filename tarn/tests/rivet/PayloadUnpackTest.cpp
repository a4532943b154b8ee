/*
 * Checks how a received payload is split back into its metadata record and its data. The helpers
 * encode a record, join it with data, cut the bytes into a chain at chosen places and state the
 * metadata size. Unpacking decodes the record from the front, leaves the rest as data and
 * uncompresses it if the record names a codec. The checked variant then compares the checksum from
 * the record with the data and returns failures as a value instead of throwing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "drosk/compression/CodecFactory.h"
#include "tarn/RpcAppError.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn::rivet {
namespace {

using testing::chainOf;

// The length of this encoding is also the metadata size a payload states, so the two have to come
// from the same record.
std::string compactOf(const ResponseRpcMetadata& md) { return tarn::testing::encodeRecord<CompactWireWriter>(md); }

// A payload whose chain is cut into the given pieces of metadata + data.
Payload payloadOf(const std::string& metadata, const std::string& data, std::vector<std::size_t> cuts = {}) {
  const std::string all = metadata + data;
  std::vector<std::string> pieces;
  std::size_t at = 0;
  // The cuts are offsets into the joined bytes and must ascend. For "abcdef", the cuts 2 and 5
  // give "ab", "cde" and "f".
  for (std::size_t c : cuts) {
    pieces.push_back(all.substr(at, c - at));
    at = c;
  }
  pieces.push_back(all.substr(at));
  return Payload(chainOf(pieces), metadata.size());
}

TEST(RivetPayloadUnpackTest, MetadataIsDecodedAndCutUnderAnySplit) {
  ResponseRpcMetadata md;
  drosk::ChunkedNodeMap<std::string, std::string> headers;
  headers.emplace("k", "v");
  md.otherMetadata_ref() = std::move(headers);
  const std::string m = compactOf(md);
  // The cuts leave the chain whole, split the record after one byte, fall exactly between record
  // and data, and make a middle piece that holds the end of the record and the first data byte. In
  // that last case one element has to be divided between the two.
  for (std::vector<std::size_t> cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {m.size()}, {2, m.size() + 1}}) {
    auto out = unpackPayload<ResponseRpcMetadata>(payloadOf(m, "DATA", cuts), false);
    EXPECT_EQ(out.data->to<std::string>(), "DATA");
    ASSERT_NE(out.metadata.get_otherMetadata(), nullptr);
    EXPECT_EQ(out.metadata.get_otherMetadata()->at("k"), "v");
  }
  // No metadata: the whole chain is the data.
  auto plain = unpackPayload<StreamPayloadMetadata>(payloadOf("", "all"), false);
  EXPECT_EQ(plain.data->to<std::string>(), "all");
}

TEST(RivetPayloadUnpackTest, AMetadataSizeThatDoesNotMatchTheRecordIsRefused) {
  const std::string m = compactOf(ResponseRpcMetadata());
  // Padding after the record.
  const std::string padded = m + std::string(2, '\0');
  try {
    // The stated size covers the two zero bytes, but the record ends before them. Taking them for
    // data or skipping them silently would hide a wrong size, so unpacking throws.
    unpackPayload<ResponseRpcMetadata>(Payload(chainOf(padded + "d"), padded.size()), false);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "metadata size mismatch");
  }
}

TEST(RivetPayloadUnpackTest, CompressedDataIsUncompressedWithinTheCodecLimit) {
  const std::string text(100000, 'z');
  auto codec = drosk::compression::getCodec(drosk::compression::CodecType::Zlib);
  const std::string packed = codec->compress(text);
  ResponseRpcMetadata md;
  md.compression_ref() = CompressionAlgorithm::ZLIB;
  auto out = unpackPayload<ResponseRpcMetadata>(payloadOf(compactOf(md), packed), false);
  EXPECT_EQ(out.data->to<std::string>(), text);

  // A small frame that would expand past the limit is refused.
  const std::string bomb = codec->compress(std::string((std::size_t(64) << 20) + 1, '\0'));
  // Makes sure the frame itself is small, so that the refusal depends on the size of the output
  // and not of the input.
  ASSERT_LT(bomb.size(), 1u << 20);
  try {
    unpackPayload<ResponseRpcMetadata>(payloadOf(compactOf(md), bomb), false);
    FAIL();
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::INVALID_TRANSFORM);
    EXPECT_STREQ(e.what(), "decompression failure: Codec: uncompressed output exceeds the limit");
  }
  // CUSTOM and NONE are left as they are.
  md.compression_ref() = CompressionAlgorithm::CUSTOM;
  EXPECT_EQ(unpackPayload<ResponseRpcMetadata>(payloadOf(compactOf(md), "raw"), false).data->to<std::string>(), "raw");
}

TEST(RivetPayloadUnpackTest, ChecksumsMatchOnlyForTheirDataAndSalt) {
  // Two elements, while the expected sums below are computed over one. The digits 1 to 9 are the
  // customary CRC check input: their CRC-32C is 0xE3069283, and its complement is the value
  // expected further down.
  const auto data = chainOf(std::vector<std::string>{"1234", "56789"});
  ChecksumHooks hooks;
  int match = 0, mismatch = 0, absent = 0;
  hooks.match = [&] { ++match; };
  hooks.mismatch = [&] { ++mismatch; };
  hooks.absent = [&] { ++absent; };
  // A missing checksum passes, but it is reported through the absent hook.
  EXPECT_TRUE(validateChecksum(*data, nullptr, hooks));
  for (auto algorithm : {ChecksumAlgorithm::CRC32, ChecksumAlgorithm::XXH3_64}) {
    Checksum c;
    c.algorithm_ref() = algorithm;
    c.salt_ref() = 77;
    c.checksum_ref() = computeChecksum(*chainOf(std::string("123456789")), algorithm, 77);
    EXPECT_TRUE(validateChecksum(*data, &c, hooks));
    // Only the salt changes, so the same data with the same sum has to fail.
    c.salt_ref() = 78;
    EXPECT_FALSE(validateChecksum(*data, &c, hooks));
  }
  // Each of the two algorithms adds one match and one mismatch.
  EXPECT_EQ(match, 2);
  EXPECT_EQ(mismatch, 2);
  EXPECT_EQ(absent, 1);
  // With salt 0xFFFFFFFF the CRC register is the standard one, complemented.
  EXPECT_EQ(computeChecksum(*data, ChecksumAlgorithm::CRC32, 0xFFFFFFFF), 0x1CF96D7C);
  EXPECT_THROW(computeChecksum(*data, ChecksumAlgorithm(3), 0), RpcAppError);
}

TEST(RivetPayloadUnpackTest, TheCheckedUnpackRefusesMismatchesOfUncompressedDataOnly) {
  ChecksumHooks hooks;
  int absent = 0;
  hooks.absent = [&] { ++absent; };
  ResponseRpcMetadata md;
  Checksum c;
  c.algorithm_ref() = ChecksumAlgorithm::CRC32;
  c.salt_ref() = 5;
  c.checksum_ref() = computeChecksum(*chainOf(std::string("data")), ChecksumAlgorithm::CRC32, 5);
  md.checksum_ref() = c;
  auto ok = tryUnpackPayloadWithChecksum<ResponseRpcMetadata>(payloadOf(compactOf(md), "data"), false, hooks);
  ASSERT_TRUE(ok.hasValue());
  EXPECT_EQ(ok->data->to<std::string>(), "data");
  // The record holds the sum of "data", so one changed byte is enough to be refused.
  auto bad = tryUnpackPayloadWithChecksum<ResponseRpcMetadata>(payloadOf(compactOf(md), "dat4"), false, hooks);
  ASSERT_TRUE(bad.hasException());
  EXPECT_EQ(bad.exception().get_exception<RpcAppError>()->getType(), RpcAppError::CHECKSUM_MISMATCH);
  EXPECT_STREQ(bad.exception().get_exception<RpcAppError>()->what(), "Checksum mismatch");
  // Compressed data is not checked; no metadata means no check at all.
  md.compression_ref() = CompressionAlgorithm::CUSTOM;
  EXPECT_TRUE((tryUnpackPayloadWithChecksum<ResponseRpcMetadata>(payloadOf(compactOf(md), "dat4"), false, hooks))
                  .hasValue());
  EXPECT_TRUE((tryUnpackPayloadWithChecksum<ResponseRpcMetadata>(payloadOf("", "x"), false, hooks)).hasValue());
  // Stays 0 even after the payload without metadata: the check is skipped there, whereas
  // validateChecksum with a null checksum does call this hook.
  EXPECT_EQ(absent, 0);
  // A broken metadata record comes back as the Try's exception.
  auto broken = tryUnpackPayloadWithChecksum<ResponseRpcMetadata>(Payload(chainOf(std::string("\xFF\xFF")), 2), false, hooks);
  EXPECT_TRUE(broken.hasException());
}

}  // namespace
}  // namespace tarn::rivet
