// The encoder's block headers, byte for byte, against headers derived by
// hand from the format's layout (Last_Block in bit 0, Block_Type in bits
// 1-2, Block_Size above, little endian), and read back by the decoder's
// parser; the run test that picks RLE blocks.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "compress/block_header.h"
#include "decode/context.h"

namespace {

using brisk::detail::BlockType;

TEST(BlockHeader, EveryTypeAndSizesUpToTheFieldsLargest) {
  struct Case {
    BlockType type;
    bool last;
    std::size_t size;
    std::array<std::uint8_t, 3> bytes;
  };
  const Case cases[] = {
      {BlockType::raw, true, 0, {0x01, 0x00, 0x00}},  // a frame's empty last block
      {BlockType::raw, false, 1, {0x08, 0x00, 0x00}},
      {BlockType::rle, false, 5, {0x2A, 0x00, 0x00}},           // 2 | 5 << 3
      {BlockType::rle, true, 31, {0xFB, 0x00, 0x00}},           // the first byte's last size
      {BlockType::rle, true, 32, {0x03, 0x01, 0x00}},           // and the next
      {BlockType::compressed, true, 1000, {0x45, 0x1F, 0x00}},  // 1 | 4 | 8000
      {BlockType::raw, false, 131072, {0x00, 0x00, 0x10}},      // 128 KiB
      {BlockType::compressed, true, 0x1FFFFF, {0xFD, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " last " << c.last << " size " << c.size);
    std::array<std::uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
    brisk::detail::write_block_header(out.data(), c.type, c.last, c.size);
    EXPECT_EQ(out[0], c.bytes[0]);
    EXPECT_EQ(out[1], c.bytes[1]);
    EXPECT_EQ(out[2], c.bytes[2]);
    EXPECT_EQ(out[3], 0xEE);  // three bytes, no more
    brisk::detail::BlockHeaderInfo info{};
    brisk::detail::BRISK_getcBlockSize(out.data(), 3, &info);
    EXPECT_EQ(info.block_type, static_cast<std::uint32_t>(c.type));
    EXPECT_EQ(info.last_block, c.last ? 1u : 0u);
    EXPECT_EQ(info.regenerated_size, c.size);
  }
  std::array<std::uint8_t, 3> empty{};
  brisk::detail::write_empty_last_block(empty.data());
  EXPECT_EQ(empty, (std::array<std::uint8_t, 3>{0x01, 0x00, 0x00}));
}

TEST(BlockHeader, RunsAreOneByteRepeated) {
  struct Case {
    std::string_view bytes;
    bool run;
  };
  const Case cases[] = {{"", true}, {"a", true}, {"aaaa", true}, {"aaab", false}, {"baaa", false}, {"abab", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(brisk::detail::is_rle(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), c.run);
  }
}

}  // namespace
