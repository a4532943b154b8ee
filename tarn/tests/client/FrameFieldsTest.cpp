#include <tarn/rivet/framing/Frames.h>

#include <gtest/gtest.h>

namespace tarn::rivet {
namespace {

TEST(FrameFieldsTest, PayloadWriteCountsTheLengthField) {
  Serializer out;
  auto chain = drosk::IoChunk::copyBuffer(std::string(20, 'm'));
  EXPECT_EQ(out.writePayload(Payload(std::move(chain), 5)), 23u);
  const std::string bytes = out.move()->to<std::string>();
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x00\x00\x05", 3));
  EXPECT_EQ(bytes.size(), 23u);
}

TEST(FrameFieldsTest, MetadataPastTwentyFourBitsIsRefused) {
  const std::size_t big = 0x1000000;  // one past the field's range
  Serializer out;
  EXPECT_THROW(out.writePayload(Payload(drosk::IoChunk::copyBuffer(std::string(big, 'm')), big)), std::length_error);
  Serializer fits;
  EXPECT_EQ(fits.writePayload(Payload(drosk::IoChunk::copyBuffer(std::string(big - 1, 'm')), big - 1)), big + 2);
}

}  // namespace
}  // namespace tarn::rivet
