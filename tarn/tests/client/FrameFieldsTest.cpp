/*
 * Checks the bytes of single frame fields in both directions. The writing half puts payloads
 * through a serializer and looks at the returned byte count, the bytes themselves and which
 * buffers were copied or linked. The reading half runs cursors over small hand-made buffers and
 * checks the value, how far the cursor moved and the exact error text.
 */
#include <tarn/rivet/framing/Frames.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarn::rivet {
namespace {

TEST(FrameFieldsTest, PayloadWriteCountsTheLengthField) {
  Serializer out;
  auto chain = drosk::IoChunk::copyBuffer(std::string(20, 'm'));
  // Twenty payload bytes, of which five are metadata, plus the 3-byte metadata length: 23.
  EXPECT_EQ(out.writePayload(Payload(std::move(chain), 5)), 23u);
  const std::string bytes = out.move()->to<std::string>();
  // The explicit length 3 is needed because the expected bytes begin with zeros, which would end a
  // C string.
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
  // Counts this payload alone: 3 for the length field and 2 + 2 for the data, without the four
  // bytes written before it.
  EXPECT_EQ(out.writePayload(Payload(std::move(small), 1)), 7u);
  auto packed = out.move();
  EXPECT_EQ(packed->countChainElements(), 1u);
  // The literal is cut after \x01 because a hex escape takes every hex digit that follows, and a,
  // b, c and d are all hex digits.
  EXPECT_EQ(packed->to<std::string>(), std::string("\0\0\0\x07\0\0\x01" "abcd", 11));

  Serializer linked;
  linked.writeU32(7);
  auto large = drosk::IoChunk::copyBuffer(std::string(64 * 1024, 'x'));
  const std::uint8_t* data = large->data();
  // With a metadata size of 0 no length field is written, so the count is exactly the data's 65536
  // bytes.
  EXPECT_EQ(linked.writePayload(Payload(std::move(large), 0)), 64u * 1024);
  // What follows goes into the room left behind the first buffer's bytes.
  linked.writeU32(9);
  auto chain = linked.move();
  ASSERT_EQ(chain->countChainElements(), 3u);
  // The same address proves the large buffer was linked and not copied.
  EXPECT_EQ(chain->next()->data(), data);
  const drosk::IoChunk* tail = chain->prev();
  EXPECT_EQ(tail->length(), 4u);
  // The third element is a view into the first buffer's memory, starting just past the four bytes
  // of the first integer.
  EXPECT_EQ(tail->data(), chain->data() + 4);
}

TEST(FrameFieldsTest, MetadataPastTwentyFourBitsIsRefused) {
  const std::size_t big = 0x1000000;  // one past the field's range
  Serializer out;
  EXPECT_THROW(out.writePayload(Payload(drosk::IoChunk::copyBuffer(std::string(big, 'm')), big)), std::length_error);
  Serializer fits;
  // The largest size that fits is 0xffffff; with the 3-byte length field the count is big - 1 + 3
  // = big + 2.
  EXPECT_EQ(fits.writePayload(Payload(drosk::IoChunk::copyBuffer(std::string(big - 1, 'm')), big - 1)), big + 2);
}

// The 24-bit length reads the same through the cursor, a 3-byte array and a
// pointer to three bytes.
TEST(FrameFieldsTest, FrameOrMetadataSizeThroughEveryForm) {
  const std::array<std::uint8_t, 3> bytes{0x12, 0x34, 0x56};
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor cursor(chain.get());
  EXPECT_EQ(readFrameOrMetadataSize(cursor), 0x123456u);
  EXPECT_TRUE(cursor.isAtEnd());
  EXPECT_EQ(readFrameOrMetadataSize(bytes), 0x123456u);
  EXPECT_EQ(readFrameOrMetadataSize(bytes.data()), 0x123456u);
  // The array form also works in a constant expression, at the top of the range.
  static_assert(readFrameOrMetadataSize(std::array<std::uint8_t, 3>{0xff, 0xff, 0xff}) == 0xffffffu);
}

// The type-and-flags field: the type is the top six bits, the flags the low
// ten; reserved flag bits fail in both readers, an unknown type only in the
// checking one.
TEST(FrameFieldsTest, TypeAndFlags) {
  struct Case {
    std::uint8_t hi, lo;
    std::optional<std::pair<std::uint8_t, std::uint16_t>> checked;  // empty: throws `error`
    std::optional<std::pair<std::uint8_t, std::uint16_t>> unchecked;
    const char* error;
  };
  // Worked for the first row: 0x1100 is 000100 in the top six bits, type 4, and 01 0000 0000 in
  // the low ten, flags 0x100. In the last row the low ten bits are 0x101, which is 257.
  const Case cases[] = {
      {0x11, 0x00, {{4, 0x100}}, {{4, 0x100}}, nullptr},
      {0x0c, 0x00, {{3, 0}}, {{3, 0}}, nullptr},
      {0xfd, 0xe0, {{63, 0x1e0}}, {{63, 0x1e0}}, nullptr},
      {0x08, 0x00, std::nullopt, {{2, 0}}, "Parsed unexpected frame type: 2"},
      {0x34, 0x00, std::nullopt, {{13, 0}}, "Parsed unexpected frame type: 13"},
      {0x11, 0x01, std::nullopt, std::nullopt, "received invalid flags 257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hi) + " " + std::to_string(c.lo));
    const std::uint8_t raw[] = {c.hi, c.lo};
    for (bool check : {true, false}) {
      // A read moves the cursor, so each reader gets a fresh one.
      auto chain = drosk::IoChunk::copyBuffer(raw, sizeof raw);
      drosk::io::Cursor cursor(chain.get());
      const auto& want = check ? c.checked : c.unchecked;
      // Wrapped in a lambda so that the read happens inside the try block when an error is
      // expected.
      auto read = [&] { return check ? readFrameTypeAndFlags(cursor) : readFrameTypeAndFlagsUnsafe(cursor); };
      if (want) {
        const auto [type, flags] = read();
        EXPECT_EQ(std::uint8_t(type), want->first);
        EXPECT_EQ(flags.value(), want->second);
        EXPECT_TRUE(cursor.isAtEnd());
      } else {
        try {
          read();
          ADD_FAILURE() << "no error, checked " << check;
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), c.error);
        }
      }
    }
  }
}

TEST(FrameFieldsTest, FlagsAndFrameTypeErrors) {
  try {
    Flags f(0x0401);
    ADD_FAILURE() << "accepted " << f.value();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "received invalid flags 1025");
  }
  EXPECT_EQ(Flags(0x160).value(), 0x160);
  try {
    detail::throwUnexpectedFrameType(62);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parsed unexpected frame type: 62");
  }
}

TEST(FrameFieldsTest, ExtendedTypeReadsAsZero) {
  const std::uint8_t raw[] = {0x00, 0x00, 0x00, 0x07, 0xaa};
  auto chain = drosk::IoChunk::copyBuffer(raw, sizeof raw);
  drosk::io::Cursor cursor(chain.get());
  EXPECT_EQ(readExtFrameType(cursor), 0u);
  // Four of the five bytes are consumed, and the 7 they hold is not what is returned.
  EXPECT_EQ(cursor.totalLength(), 1u);
}

}  // namespace
}  // namespace tarn::rivet
