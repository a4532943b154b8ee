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

// Small payload buffers are copied into the frame's own tail room; a large
// one is linked in without a copy.
TEST(FrameFieldsTest, PayloadWritePacksSmallBuffersIntoTailRoom) {
  Serializer out;
  out.writeU32(7);
  auto small = drosk::IoChunk::copyBuffer(std::string("ab"));
  small->appendToChain(drosk::IoChunk::copyBuffer(std::string("cd")));
  EXPECT_EQ(out.writePayload(Payload(std::move(small), 1)), 7u);
  auto packed = out.move();
  EXPECT_EQ(packed->countChainElements(), 1u);
  EXPECT_EQ(packed->to<std::string>(), std::string("\0\0\0\x07\0\0\x01" "abcd", 11));

  Serializer linked;
  linked.writeU32(7);
  auto large = drosk::IoChunk::copyBuffer(std::string(64 * 1024, 'x'));
  const std::uint8_t* data = large->data();
  EXPECT_EQ(linked.writePayload(Payload(std::move(large), 0)), 64u * 1024);
  // What follows goes into the room left behind the first buffer's bytes.
  linked.writeU32(9);
  auto chain = linked.move();
  ASSERT_EQ(chain->countChainElements(), 3u);
  EXPECT_EQ(chain->next()->data(), data);
  const drosk::IoChunk* tail = chain->prev();
  EXPECT_EQ(tail->length(), 4u);
  EXPECT_EQ(tail->data(), chain->data() + 4);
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
