/*
 * Checks that padding inside a first binary field is cut so that the value behind it starts at an
 * aligned offset of the written frame. Layout builds a payload in that padded form, and its fields
 * let a test break one part at a time. writeAligned and writePlain serialize equal payloads with
 * the alignment flag forced on and left alone, and the tests compare the two outputs. Offsets
 * count from the frame's 3 length bytes. The refusal tests run the aligner directly on a frame and
 * inspect the payload it leaves behind.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "RivetTestUtil.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/framing/FrameDataFirstFieldAligner.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet {
namespace {

using drosk::IoChunk;
using testing::bytes;
using testing::chainOf;
using testing::hex;
using testing::stringOf;

std::string u32(std::uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

const std::string kValue = "VALUEBYTES";

// Metadata, then a struct field (id 1) holding a binary field (id 1) in the
// padded layout: L, "PaddedV1", P, the padding (ending its buffer), then
// the value in a buffer of its own.
struct Layout {
  std::string metadata = "MD";
  std::string firstHeader = bytes("0C 00 01");
  std::string secondHeader = bytes("0B 00 01");
  std::string tag = "PaddedV1";
  std::uint32_t padding = 7;
  bool valueInOwnBuffer = true;

  // L counts what follows it: the 8 tag bytes, the 4 bytes of P, the padding and the value. With
  // the default padding that is 8 + 4 + 7 + 10 = 29.
  std::uint32_t totalLength() const { return 8 + 4 + padding + std::uint32_t(kValue.size()); }
  Payload payload(std::uint32_t alignment, std::optional<std::uint16_t> protocol = 0) const {
    std::string head = metadata + firstHeader + secondHeader + u32(totalLength()) + tag + u32(padding) +
                       std::string(padding, '\0');
    std::vector<std::string> pieces{head, kValue};
    // Joining the pieces leaves the padding and the value in one buffer, the layout that the
    // aligner turns down.
    if (!valueInOwnBuffer) pieces = {head + kValue};
    Payload p(chainOf(pieces), metadata.size());
    p.setDataAlignment(alignment);
    p.setDataProtocol(protocol);
    return p;
  }
};

std::string writeAligned(Payload&& payload) {
  // The override covers this one serialize() call, so writePlain still sees the flag's own value
  // and gives the untrimmed frame to compare with.
  tarn::rivet::TARN_FLAG_WRAPPER__rivet_enable_frame_relative_alignment().setOverride(true);
  auto frame = RequestResponseFrame(StreamId(1), Flags(), std::move(payload)).serialize();
  tarn::rivet::TARN_FLAG_WRAPPER__rivet_enable_frame_relative_alignment().clearOverride();
  return stringOf(*frame);
}

std::string writePlain(Payload&& payload) {
  return stringOf(*RequestResponseFrame(StreamId(1), Flags(), std::move(payload)).serialize());
}

TEST(RivetAlignerTest, TrimsPaddingSoTheValueStartsAligned) {
  // O = 2 + 6 = 8, X = 36, so A = 8 needs 4 bytes of padding: 3 are cut.
  Layout layout;
  const std::string out = writeAligned(layout.payload(8));
  const std::size_t valueAt = out.find(kValue);
  // Untrimmed, the value would start at 36 + 7 = 43; with 3 bytes cut it starts at 40.
  EXPECT_EQ(valueAt, 40u);
  EXPECT_EQ(valueAt % 8, 0u);
  // L and P rewritten; the frame length follows the shorter payload.
  const std::size_t fieldsAt = 12 + 8;
  // These 16 bytes are L, the tag and P: L drops from 29 to 26 and P from 7 to 4.
  EXPECT_EQ(hex(out.substr(fieldsAt, 16)), hex(u32(layout.totalLength() - 3) + "PaddedV1" + u32(4)));
  EXPECT_EQ(out.size(), writePlain(layout.payload(8)).size() - 3);
  // The length prefix has 3 bytes and does not count itself, hence the dropped top byte of u32 and
  // the size less 3.
  EXPECT_EQ(hex(out.substr(0, 3)), hex(u32(std::uint32_t(out.size() - 3)).substr(1)));

  // A = 16 needs 12 bytes: with 12 of padding nothing is cut, the fields keep
  // their values.
  layout.padding = 12;
  EXPECT_EQ(hex(writeAligned(layout.payload(16))), hex(writePlain(layout.payload(16))));
  EXPECT_EQ(writeAligned(layout.payload(16)).find(kValue) % 16, 0u);
  // A = 1 needs none: all 12 are cut.
  EXPECT_EQ(writeAligned(layout.payload(1)).size(), writePlain(layout.payload(1)).size() - 12);
}

TEST(RivetAlignerTest, WithoutMetadataTheHeaderIsNineBytes) {
  Layout layout;
  layout.metadata = "";
  layout.padding = 9;
  // O = 6, X = 31: A = 8 needs 1 byte.
  const std::string out = writeAligned(layout.payload(8));
  // With 9 bytes of padding the value would sit at 40, already aligned, yet the padding is still
  // cut to the least that works: 1 byte, value at 32.
  EXPECT_EQ(out.find(kValue) % 8, 0u);
  EXPECT_EQ(out.size(), writePlain(layout.payload(8)).size() - 8);
}

TEST(RivetAlignerTest, RequestsThatDoNotFitGoOutUnchanged) {
  struct Case {
    const char* name;
    Layout layout;
    std::uint32_t alignment;
    std::optional<std::uint16_t> protocol;
    bool payloadTouched;  // the alignment request and protocol are cleared
  };
  Layout firstFieldId2;
  firstFieldId2.firstHeader = bytes("0C 00 02");
  Layout stopFirst;
  // The stop byte plus two more keeps the header 3 bytes long, so the later offsets do not move.
  stopFirst.firstHeader = bytes("00") + bytes("0C 00");
  Layout notBinary;
  notBinary.secondHeader = bytes("08 00 01");
  Layout badTag;
  badTag.tag = "PaddedV2";
  Layout sharedBuffer;
  sharedBuffer.valueInOwnBuffer = false;
  Layout tooLittle;
  // Alignment 8 needs 4 bytes here, and padding can be cut but not grown.
  tooLittle.padding = 3;
  const Case cases[] = {
      {"alignment 12", Layout(), 12, 0, false},
      {"no protocol", Layout(), 8, std::nullopt, false},
      {"compact protocol", Layout(), 8, 2, false},
      {"alignment 0", Layout(), 0, 0, true},
      {"first field id 2", firstFieldId2, 8, 0, true},
      {"stop byte first", stopFirst, 8, 0, true},
      {"first entry not binary", notBinary, 8, 0, true},
      {"wrong tag", badTag, 8, 0, true},
      {"padding shares the value's buffer", sharedBuffer, 8, 0, true},
      {"padding too short", tooLittle, 8, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestResponseFrame frame(StreamId(1), Flags(), c.layout.payload(c.alignment, c.protocol));
    const std::string before = stringOf(frame.payload().buffer());
    FrameDataFirstFieldAligner<RequestResponseFrame>(frame).align();
    EXPECT_EQ(hex(stringOf(frame.payload().buffer())), hex(before));
    EXPECT_EQ(frame.payload().metadataSize(), c.layout.metadata.size());
    // An unusable alignment of 12 or an unsuitable protocol leaves the request in place; once the
    // bytes themselves have been turned down, it is cleared.
    EXPECT_EQ(frame.payload().dataAlignment(), c.payloadTouched ? 0u : c.alignment);
    EXPECT_EQ(frame.payload().dataProtocol(), c.payloadTouched ? std::nullopt : c.protocol);
  }
}

TEST(RivetAlignerTest, FragmentSizedPayloadIsNotAligned) {
  auto big = IoChunk::create(0xFFFE00);
  big->append(0xFFFE00);
  Payload p(std::move(big), 0);
  p.setDataAlignment(8);
  p.setDataProtocol(0);
  RequestResponseFrame frame(StreamId(1), Flags(), std::move(p));
  FrameDataFirstFieldAligner<RequestResponseFrame>(frame).align();
  // The request is still set, unlike after a refusal over the payload's layout.
  EXPECT_EQ(frame.payload().dataAlignment(), 8u);
}

TEST(RivetAlignerTest, ShortPayloadRaisesARangeErrorAndKeepsThePayload) {
  // The data stops after 2 of the 4 bytes of L: 2 of metadata, 6 of headers and these 2 make the
  // 10 checked below.
  Payload p(chainOf(std::string("MD") + bytes("0C 00 01 0B 00 01 00 00")), 2);
  p.setDataAlignment(8);
  p.setDataProtocol(0);
  RequestResponseFrame frame(StreamId(1), Flags(), std::move(p));
  EXPECT_THROW(FrameDataFirstFieldAligner<RequestResponseFrame>(frame).align(), std::out_of_range);
  EXPECT_EQ(frame.payload().metadataAndDataSize(), 10u);
}

}  // namespace
}  // namespace tarn::rivet
