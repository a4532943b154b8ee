/*
 * Feeds byte streams to the frame parser and checks what its owner receives: the frames in order
 * without their length prefix, or one close with an exact text. Many tests go through the harness,
 * which cuts a stream into reads; the others play the socket themselves by asking for a buffer
 * with getReadBuffer, copying bytes in and reporting them with readDataAvailable. That order
 * matters, because the parser may offer a different buffer after each report. RecordingOwner
 * gathers the outcome, and the later tests also use it to see where a frame's bytes lie in memory
 * and how its chain is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/RivetParserHarness.h"
#include "RivetTestUtil.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/framing/Parser.h"

namespace tarn::rivet {
namespace {

using harness::kModes;
using harness::Outcome;
using harness::RecordingOwner;
using harness::run;
using testing::bytes;
using testing::hex;

// Frames as they arrive, each with its length prefix.
struct Vector {
  const char* name;
  std::string frame;  // without the prefix
};
// Tests pick entries by position: 0 is a payload with metadata, 1 a payload with data only, 8 the
// cancel and 9 the error. Inserting or reordering entries changes what those tests feed, so new
// vectors belong at the end. In entry 0, after the four bytes of stream id 5 and the two bytes 29
// 60 for type and flags, 00 00 02 gives the metadata length, so "mm" is metadata and "data" is
// data.
const Vector kVectors[] = {
    {"payload with metadata", bytes("00 00 00 05 29 60 00 00 02") + "mmdata"},
    {"payload, data only", bytes("00 00 00 05 28 20") + "12345"},
    {"payload, C only, no payload", bytes("00 00 00 05 28 40")},
    {"request-response with data", bytes("00 00 00 01 10 00") + "rr"},
    {"request-response, metadata and data", bytes("00 00 00 01 11 00 00 00 02 AA BB CC")},
    {"payload, empty metadata", bytes("00 00 00 03 29 00 00 00 00") + "d"},
    {"payload, metadata only", bytes("00 00 00 03 29 00 00 00 02") + "mm"},
    {"request-n", bytes("00 00 00 05 20 00 00 00 00 02")},
    {"cancel", bytes("00 00 00 07 24 00")},
    {"error", bytes("00 00 00 09 2C 00 00 00 02 01 41")},
    {"keep-alive", bytes("00 00 00 00 0C 80 00 00 00 00 00 00 00 00")},
    {"metadata push", bytes("00 00 00 00 31 00") + "push"},
    {"ext", bytes("00 00 00 07 FD 00 00 00 12 34 00 00 01") + "xy"},
};

std::string withPrefix(const std::string& frame) {
  const auto n = std::uint32_t(frame.size());
  // The braces build the string from three separate chars, so zero bytes are kept. Entry 0 is 15
  // bytes long and gets the prefix 00 00 0F. Three bytes hold at most 0xFFFFFF, so the prefix
  // would be wrong for a longer frame.
  return std::string{char(n >> 16), char(n >> 8), char(n)} + frame;
}

TEST(RivetParserTest, EverySplitHandsOnTheSameFramesInEveryMode) {
  std::string stream;
  std::vector<std::string> expected;
  for (const Vector& v : kVectors) {
    stream += withPrefix(v.frame);
    expected.push_back(v.frame);
  }
  // A split is a list of read sizes, not of offsets. The first one names no sizes, and the second
  // brings the stream in byte by byte.
  std::vector<std::vector<std::size_t>> splits = {{}, std::vector<std::size_t>(stream.size(), 1)};
  // One cut at each inner position, so that a boundary falls inside every prefix, header, metadata
  // length and body. The 13 frames hold 139 bytes and their prefixes 39, which makes 178 bytes and
  // 177 such cuts.
  for (std::size_t i = 1; i < stream.size(); ++i) splits.push_back({i});
  // Equal pieces of 1 to 39 bytes. The extra piece covers the remainder of the division: with 178
  // bytes and i = 39, 178 / 39 is 4, and 5 pieces reach 195 bytes.
  for (std::size_t i = 1; i < 40; ++i) splits.push_back(std::vector<std::size_t>(stream.size() / i + 1, i));
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    for (const auto& split : splits) {
      const Outcome o = run(mode, stream, split, true);
      // A failed assertion returns from the whole test, so the trace and the first cut name the
      // one combination to look at.
      ASSERT_FALSE(o.closed) << o.closeText;
      ASSERT_EQ(o.frames, expected) << "first cut " << (split.empty() ? 0 : split[0]);
    }
  }
  for (const auto& split : splits) ASSERT_EQ(run("strategy", stream, split, true, true).frames, expected);
}

TEST(RivetParserTest, NothingIsHandedOnBeforeTheLastByte) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    RecordingOwner owner;
    Parser<RecordingOwner> parser(owner, mode);
    const std::string frame = withPrefix(kVectors[0].frame);
    // The split has one entry more than there are bytes to feed, so the sizes cannot run out
    // before the bytes do.
    harness::feed(parser, owner, frame.substr(0, frame.size() - 1), std::vector<std::size_t>(frame.size(), 1));
    EXPECT_TRUE(owner.outcome.frames.empty());
    // The last byte is delivered by hand, so the frame can only come from this one report and not
    // from anything the harness does after its reads.
    void* buffer;
    std::size_t length;
    parser.getReadBuffer(&buffer, &length);
    // The write below needs at least one free byte, so a shorter buffer has to end the test here.
    ASSERT_GE(length, 1u);
    *static_cast<char*>(buffer) = frame.back();
    parser.readDataAvailable(1);
    EXPECT_EQ(owner.outcome.frames, std::vector<std::string>{kVectors[0].frame});
  }
}

TEST(RivetParserTest, SeveralFramesInOneRead) {
  // The aligned mode is not run here. It puts the parts of a frame into buffers of their own, so
  // the two reads below could not be relied on to take in both frames.
  for (const char* mode : {"strategy", "allocating"}) {
    SCOPED_TRACE(mode);
    RecordingOwner owner;
    Parser<RecordingOwner> parser(owner, mode);
    const std::string two = withPrefix(kVectors[8].frame) + withPrefix(kVectors[9].frame);
    void* buffer;
    std::size_t length;
    parser.getReadBuffer(&buffer, &length);
    // The allocating strategy's first block is the minimum size; ask again
    // once it knows the frame.
    const std::size_t k = std::min(length, two.size());
    std::memcpy(buffer, two.data(), k);
    parser.readDataAvailable(k);
    if (k < two.size()) {
      parser.getReadBuffer(&buffer, &length);
      ASSERT_GE(length, two.size() - k);
      std::memcpy(buffer, two.data() + k, two.size() - k);
      parser.readDataAvailable(two.size() - k);
    }
    EXPECT_EQ(owner.outcome.frames, (std::vector<std::string>{kVectors[8].frame, kVectors[9].frame}));
  }
}

TEST(RivetParserTest, BadFramesClose) {
  // One malformed stream, the close text it must lead to and the modes it applies to. The modes
  // differ in how many bytes they take in before they judge a frame and in what they check
  // themselves.
  struct Case {
    const char* name;
    std::string stream;
    const char* text;
    std::vector<const char*> modes;
  };
  const std::vector<const char*> all(std::begin(kModes), std::end(kModes));
  // The aligned rows have at least 9 bytes, the prefix and the 6-byte header. Metadata length 9
  // fails in a frame of 10 because header and length field use 9 bytes and leave one. A frame of 6
  // with 29 00 announces metadata but ends with its header. The two bytes after the stream id hold
  // the type above ten flag bits: 0x0800 >> 10 is type 2, and the low ten bits of 0x2401 are the
  // flags 1.
  const Case cases[] = {
      {"frame length 0", bytes("00 00 00"), "std::runtime_error: Frame length 0 is shorter than the 6-byte frame header", all},
      {"frame length 5", bytes("00 00 05 00 00 00 01 24"),
       "std::runtime_error: Frame length 5 is shorter than the 6-byte frame header", {"strategy", "allocating"}},
      {"frame length 5, aligned", bytes("00 00 05 00 00 00 01 24 00"),
       "std::runtime_error: Frame length 5 is shorter than the 6-byte frame header", {"aligned"}},
      {"aligned: metadata length past the frame", bytes("00 00 0A 00 00 00 01 29 00 00 00 09 41"),
       "std::runtime_error: Metadata length 9 is larger than the frame of length 10", {"aligned"}},
      {"aligned: M without room for its length", bytes("00 00 06 00 00 00 01 29 00"),
       "std::runtime_error: Frame length 6 leaves no room for the metadata length", {"aligned"}},
      {"aligned: lease type", bytes("00 00 06 00 00 00 00 08 00"), "std::runtime_error: Parsed unexpected frame type: 2",
       {"aligned"}},
      {"aligned: bad flags in the header", bytes("00 00 06 00 00 00 01 24 01"),
       "std::runtime_error: received invalid flags 1", {"aligned"}},
  };
  for (const Case& c : cases) {
    for (const char* mode : c.modes) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode);
      // A good frame first, then the bad one, then a good one that must not
      // be handed on.
      const std::string stream = withPrefix(kVectors[8].frame) + c.stream + withPrefix(kVectors[8].frame);
      RecordingOwner owner;
      Parser<RecordingOwner> parser(owner, mode);
      harness::feed(parser, owner, stream, {});
      // The frame ahead of the bad one is still handed on, although it arrives in the same stream.
      // The one behind it is not.
      EXPECT_EQ(owner.outcome.frames, std::vector<std::string>{kVectors[8].frame});
      EXPECT_TRUE(owner.outcome.closed);
      // Errors found while parsing close with type 0. The end of the stream gives 4 and a read
      // error 15, as tested further down.
      EXPECT_EQ(owner.outcome.closeType, 0);
      EXPECT_EQ(owner.outcome.closeText, c.text);
      // Later reads are ignored.
      harness::feed(parser, owner, withPrefix(kVectors[8].frame), {});
      EXPECT_EQ(owner.outcome.frames.size(), 1u);
      // Reading on after the close must not close a second time.
      EXPECT_EQ(owner.closes, 1);
    }
  }
}

TEST(RivetParserTest, FrameHandlerErrorsClose) {
  // The connection refuses a frame (here: a metadata length beyond the
  // frame) by throwing from handleFrame.
  const std::string bad = withPrefix(bytes("00 00 00 01 29 00 00 00 05") + "ab");
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const Outcome o = run(mode, bad + withPrefix(kVectors[8].frame), {}, true);
    EXPECT_TRUE(o.frames.empty());
    EXPECT_TRUE(o.closed);
  }
  // The text is compared for one mode only, because the aligned mode checks the metadata length
  // itself and words the error differently, as the cases of BadFramesClose show.
  const Outcome strategy = run("strategy", bad, {}, true);
  EXPECT_EQ(strategy.closeText, "std::runtime_error: Metadata length 5 is larger than the 2 bytes left in the frame");
}

TEST(RivetParserTest, EndOfStreamAndReadErrorsClose) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    RecordingOwner eofOwner;
    Parser<RecordingOwner> eof(eofOwner, mode);
    // Nothing has been read at this point, so the end of the stream closes even between frames.
    eof.readEOF();
    EXPECT_EQ(eofOwner.outcome.closeType, 4);
    EXPECT_EQ(eofOwner.outcome.closeText,
              "Channel got EOF. Check for server hitting connection limit, connection age timeout, server "
              "connection idle timeout, and server crashes.");

    RecordingOwner errOwner;
    Parser<RecordingOwner> err(errOwner, mode);
    err.readErr(drosk::IoSocketException(drosk::IoSocketException::NETWORK_ERROR, "read failed", ECONNRESET));
    EXPECT_EQ(errOwner.outcome.closeType, 15);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the close text has to begin with the exception's own text and may go on after it.
    EXPECT_EQ(errOwner.outcome.closeText.rfind(drosk::IoSocketException(drosk::IoSocketException::NETWORK_ERROR,
                                                                         "read failed", ECONNRESET)
                                                   .what(),
                                               0),
              0u);
  }
}

TEST(RivetParserTest, LargeFrameGetsOneBufferOnceItsLengthIsKnown) {
  RecordingOwner owner;
  Parser<RecordingOwner> parser(owner, "strategy");
  // A read that fills the first buffer to less than 256 free bytes and
  // starts a frame of the largest length: the rest of the frame gets one
  // buffer of its own.
  void* buffer;
  std::size_t length;
  parser.getReadBuffer(&buffer, &length);
  // Without this, length - 100 could wrap around or cut off the nine header bytes written below.
  ASSERT_GE(length, 4096u);
  std::string start = bytes("FF FF FF 00 00 00 05 28 20");
  // Leaves exactly 100 bytes free. A first buffer of 4096 bytes would be filled with 3996.
  start.resize(length - 100, 'x');
  std::memcpy(buffer, start.data(), start.size());
  parser.readDataAvailable(start.size());
  parser.getReadBuffer(&buffer, &length);
  // The space offered covers the prefix and the whole frame, 16777218 bytes, even though the start
  // of the frame has been read already.
  EXPECT_GE(length, 0xFFFFFFu + 3);
  EXPECT_TRUE(owner.outcome.frames.empty());
}

TEST(RivetParserTest, DefaultStrategyHandsOnTheBytesItReadInto) {
  RecordingOwner owner;
  Parser<RecordingOwner> parser(owner, "strategy");
  const std::string frame = withPrefix(kVectors[1].frame);
  void* buffer;
  std::size_t length;
  parser.getReadBuffer(&buffer, &length);
  std::memcpy(buffer, frame.data(), frame.size());
  parser.readDataAvailable(frame.size());
  ASSERT_EQ(owner.outcome.frames.size(), 1u);
  // The prefix is skipped, not copied away: the frame begins at the fourth byte of the buffer that
  // was read into.
  EXPECT_EQ(owner.lastFrame->data(), static_cast<std::uint8_t*>(buffer) + 3);
}

// Counts what is taken from and given back to it.
class CountingResource : public std::pmr::memory_resource {
 public:
  // Bytes handed out and not yet returned. The count comes back to zero only if blocks are
  // returned with the size they were requested with.
  std::size_t outstanding = 0;
  std::size_t allocations = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    outstanding += bytes;
    ++allocations;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  // Each object keeps its own count, so a block must go back to the very resource it came from.
  // Equality is therefore identity.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(RivetParserTest, AllocatingStrategyReturnsEveryBlockToItsResource) {
  CountingResource resource;
  std::string stream;
  for (const Vector& v : kVectors) stream += withPrefix(v.frame);
  {
    // The inner scope destroys the parser and the owner, with the frame it keeps, before the final
    // count. The resource is declared outside because it has to outlive both.
    RecordingOwner owner;
    Parser<RecordingOwner> parser(owner, "allocating", &resource);
    // The four extra bytes start a frame of length 0x2000, 8192 bytes, that never completes. The
    // parser thus still holds a partly filled block when it is destroyed.
    harness::feed(parser, owner, stream + bytes("00 00 20 00"), std::vector<std::size_t>(stream.size(), 5));
    EXPECT_EQ(owner.outcome.frames.size(), std::size(kVectors));
    // At least one allocation for each of the 13 frames.
    EXPECT_GT(resource.allocations, std::size(kVectors) - 1);
    EXPECT_GT(resource.outstanding, 0u);
  }
  EXPECT_EQ(resource.outstanding, 0u);
}

TEST(RivetParserTest, AllocatingStrategyHandsOnTheBlockItReadInto) {
  // The sizes below are worked out for a minimum block of 16 bytes, so another flag value has to
  // stop the test here.
  ASSERT_EQ(TARN_FLAG_WRAPPER__rivet_allocating_parser_min_buffer_size().get(), 16);
  RecordingOwner owner;
  Parser<RecordingOwner> parser(owner, "allocating");
  void* buffer;
  std::size_t length;
  parser.getReadBuffer(&buffer, &length);
  ASSERT_EQ(length, 16u);
  // A frame of length 6 (9 bytes) and the first 7 bytes of a frame of
  // length 30.
  const std::string first = bytes("00 00 06 00 00 00 01 24 00");
  const std::string next = bytes("00 00 1E 00 00 00 03");
  std::memcpy(buffer, (first + next).data(), 16);
  parser.readDataAvailable(16);
  ASSERT_EQ(owner.outcome.frames.size(), 1u);
  EXPECT_EQ(owner.lastFrame->data(), static_cast<std::uint8_t*>(buffer) + 3);
  // The frame takes the whole 16-byte block with it, although it uses only 9 bytes of it.
  EXPECT_EQ(owner.lastFrame->capacity(), 16u);
  // The surplus went to a block of max(16, 7, 33) bytes.
  parser.getReadBuffer(&buffer, &length);
  // Length 0x1E is 30, and with its prefix the frame needs 33 bytes. The 7 bytes already read were
  // carried over, which leaves 26 free.
  EXPECT_EQ(length, 33u - 7u);
}

TEST(RivetParserTest, AlignedModeGivesMetadataAndDataTheirOwnBuffers) {
  struct Case {
    const char* name;
    std::string frame;
    std::size_t elements;
    // Unused bytes in front of the data within its own buffer.
    std::size_t dataHeadroom;
  };
  // The header always forms one chain element, and metadata and data add one each when the frame
  // has them. That gives 3 for a frame with both, 2 for data alone and 1 for a bare header.
  const Case cases[] = {
      {"payload, data only", bytes("00 00 00 05 28 20") + "12345", 2, 0},
      {"request-response, data only", bytes("00 00 00 01 10 00") + "12345", 2, 6},
      {"payload with metadata", bytes("00 00 00 05 29 20 00 00 02") + "mm12345", 3, 0},
      {"request-response with metadata", bytes("00 00 00 01 11 00 00 00 02") + "mm12345", 3, 6},
      {"payload, C only", bytes("00 00 00 05 28 40"), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOwner owner;
    Parser<RecordingOwner> parser(owner, "aligned");
    harness::feed(parser, owner, withPrefix(c.frame), {});
    ASSERT_EQ(owner.outcome.frames, std::vector<std::string>{c.frame});
    EXPECT_EQ(owner.elements[0], c.elements);
    if (c.elements > 1) {
      // The element before the head is the end of the chain, where the data lies. A frame with a
      // single element has no data to look at.
      const drosk::IoChunk* data = owner.lastFrame->prev();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->length()), "12345");
      EXPECT_EQ(data->headroom(), c.dataHeadroom);
    }
  }
  // A frame of length 6 is handed on as soon as its 9 header bytes are in.
  RecordingOwner owner;
  Parser<RecordingOwner> parser(owner, "aligned");
  harness::feed(parser, owner, withPrefix(bytes("00 00 00 05 28 40")), {});
  EXPECT_EQ(owner.outcome.frames.size(), 1u);
}

TEST(RivetParserTest, ModesAndWholeBuffers) {
  // Mode names are matched with their case, so "Aligned" is not known and falls back to the
  // strategy mode.
  const std::pair<const char*, ParserMode> modes[] = {{"strategy", ParserMode::STRATEGY},
                                                      {"allocating", ParserMode::ALLOCATING},
                                                      {"aligned", ParserMode::ALIGNED},
                                                      {"Aligned", ParserMode::STRATEGY},
                                                      {"", ParserMode::STRATEGY}};
  for (auto [text, mode] : modes) {
    EXPECT_EQ(stringToMode(text), mode) << text;
    RecordingOwner owner;
    Parser<RecordingOwner> parser(owner, text);
    // Only the strategy mode takes over whole buffers from the socket. The others read into memory
    // they provide themselves.
    EXPECT_EQ(parser.isBufferMovable(), mode == ParserMode::STRATEGY) << text;
  }
  RecordingOwner owner;
  Parser<RecordingOwner> allocating(owner, "allocating");
  // Handing a whole buffer to the allocating mode does not throw to the caller. The error ends up
  // as the close text, like any other parse error.
  allocating.readBufferAvailable(drosk::IoChunk::copyBuffer(withPrefix(kVectors[8].frame)));
  EXPECT_EQ(owner.outcome.closeText,
            "std::runtime_error: not implemented - AllocatingParserStrategy doesn't support readBufferAvailable");
}

}  // namespace
}  // namespace tarn::rivet
