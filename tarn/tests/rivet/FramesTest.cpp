/*
 * Checks frames byte for byte in both directions. The writing tests compare the serializer path
 * and the allocator path with the same expected bytes, then cover large payloads that are cut into
 * fragments. The reading tests parse frames whose bytes are split over buffers in different ways,
 * and malformed ones that must throw. A written frame starts with a three-byte length, while a
 * received one starts at the stream id, so those three bytes must be removed before reading a
 * written frame back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RivetTestUtil.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet {
namespace {

using drosk::IoChunk;
using testing::bytes;
using testing::chainOf;
using testing::hex;
using testing::splitsOf;
using testing::stringOf;

Payload payloadOf(const std::string& metadata, const std::string& data) {
  // An empty string is passed as null, so it means that the part is absent.
  return Payload::makeFromMetadataAndData(metadata.empty() ? nullptr : chainOf(metadata),
                                          data.empty() ? nullptr : chainOf(data));
}

// Runs write on a fresh serializer and flattens the resulting chain to one string, so tests don't
// depend on how the bytes are spread over buffers.
std::string viaSerializer(const std::function<void(Serializer&)>& write) {
  Serializer out;
  write(out);
  return stringOf(*out.move());
}

const std::string kSetupMetadata = bytes("F0 9F 9A 80");
// Each type name follows a byte with its length: 0x25 is 37 and 0x1C is 28 characters.
const std::string kRivetMimes =
    bytes("25") + "application/x-rocket-metadata+compact" + bytes("1C") + "application/x-rocket-payload";

// Every frame the client writes, as the bytes that go on the wire. Each row
// is written both through a serializer and through the allocator form.
// Whether some buffer of the chain shows the byte at p.
bool viewsByte(const IoChunk& chain, const std::uint8_t* p) {
  const IoChunk* b = &chain;
  // The chain is circular, so the walk starts at the head and ends when next() comes back to it. A
  // plain loop that tested the condition first would visit nothing.
  do {
    if (p >= b->data() && p < b->data() + b->length()) return true;
    b = b->next();
  } while (b != &chain);
  return false;
}

TEST(RivetFramesTest, WrittenFramesMatchTheirBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> viaSerializer;
    std::function<std::string()> viaAllocator;
    std::string expected;
  };
  auto rr = [](std::uint32_t id, Flags f, std::string m, std::string d) {
    return RequestResponseFrame(StreamId(id), f, payloadOf(m, d));
  };
  auto stream = [](std::uint32_t id, std::uint32_t n, Flags f, std::string m, std::string d) {
    return RequestStreamFrame(StreamId(id), n, f, payloadOf(m, d));
  };
  auto channel = [](std::uint32_t id, std::uint32_t n, Flags f, std::string m, std::string d) {
    return RequestChannelFrame(StreamId(id), n, f, payloadOf(m, d));
  };
  auto fnf = [](std::uint32_t id, Flags f, std::string m, std::string d) {
    return RequestFnfFrame(StreamId(id), f, payloadOf(m, d));
  };
  auto pl = [](std::uint32_t id, Flags f, std::string m, std::string d) {
    return PayloadFrame(StreamId(id), f, payloadOf(m, d));
  };
  // Takes a factory and not a frame: each path builds its own frame, so neither sees one that the
  // other has already serialized.
  auto both = [](auto make) {
    return std::pair{std::function<std::string()>([make] {
                       return viaSerializer([&](Serializer& s) { make().serializeIntoSingleFrame(s); });
                     }),
                     std::function<std::string()>([make] { return stringOf(*make().serialize()); })};
  };
  // For frames that are never fragmented here; the allocator form gets null, so the frame code has
  // to find its buffer without a supplied allocator.
  auto simple = [](auto make) {
    return std::pair{std::function<std::string()>([make] {
                       return viaSerializer([&](Serializer& s) { make().serialize(s); });
                     }),
                     std::function<std::string()>([make] { return stringOf(*make().serialize(nullptr)); })};
  };
  // Setup frames are tested through the serializer only, which is why their rows carry a null
  // viaAllocator.
  auto setup = [](Flags f, std::string token, std::string metadata, std::string data, bool rivet, bool binary) {
    return std::function<std::string()>([=] {
      return viaSerializer([&](Serializer& s) {
        SetupFrame(f, token, payloadOf(metadata, data), rivet, binary).serialize(s);
      });
    });
  };
  const Flags none;
  // In the low bits of the type and flags word, M is 0x100, F is 0x80, C is 0x40 and N is 0x20.
  const Flags F = Flags().follows(true), C = Flags().complete(true), CN = Flags().complete(true).next(true);
  const Flags NwithF = Flags().next(true).follows(true);

  std::vector<Case> cases;
  auto add = [&](const char* name, std::pair<std::function<std::string()>, std::function<std::string()>> w,
                 std::string expected) { cases.push_back({name, w.first, w.second, std::move(expected)}); };
  // The length leaves out its own three bytes: four for the stream id and two for type and flags
  // make 6. The type sits in the upper six bits of the word, so 0x1000 is type 4 with no flags.
  add("request-response, empty", both([=] { return rr(1, none, "", ""); }), bytes("00 00 06 00 00 00 01 10 00"));
  // Length 12 is 6 for the header, 3 for the metadata length field, 2 for metadata and 1 for data.
  // The word 0x1100 is type 4 with M.
  add("request-response, metadata and data", both([=] { return rr(1, none, bytes("AA BB"), bytes("CC")); }),
      bytes("00 00 0C 00 00 00 01 11 00 00 00 02 AA BB CC"));
  add("request-response keeps only F", both([=] { return rr(1, Flags().follows(true).next(true).complete(true), "", "x"); }),
      bytes("00 00 07 00 00 00 01 10 80") + "x");
  // M is derived from the payload. Asking for it without metadata must not set it, or a reader
  // would take data bytes for a metadata length.
  add("request-response never takes M from the record", both([=] { return rr(2, Flags().metadata(true), "", "x"); }),
      bytes("00 00 07 00 00 00 02 10 00") + "x");
  // Four bytes of request-n follow the flags, so the length is 6 + 4 + 1 = 11.
  add("request-stream", both([=] { return stream(3, 10, none, "", bytes("01")); }),
      bytes("00 00 0B 00 00 00 03 18 00 00 00 00 0A 01"));
  add("request-stream keeps only F", both([=] { return stream(3, 1, CN, "m", ""); }),
      bytes("00 00 0E 00 00 00 03 19 00 00 00 00 01 00 00 01") + "m");
  // 0x1D40 is type 7 (0x1C00) with M and C. The request-n comes before the metadata length, and
  // the length is 6 + 4 + 3 + 2 = 15.
  add("request-channel with C", both([=] { return channel(5, 1, C, "m", "d"); }),
      bytes("00 00 0F 00 00 00 05 1D 40 00 00 00 01 00 00 01") + "md");
  add("request-fnf with F", both([=] { return fnf(0x11, F, "", "Z"); }), bytes("00 00 07 00 00 00 11 14 80 5A"));
  add("payload with C and N, empty", both([=] { return pl(7, CN, "", ""); }), bytes("00 00 06 00 00 00 07 28 60"));
  // 0x29A0 is type 10 (0x2800) with M, F and N.
  add("payload with N and F and metadata", both([=] { return pl(0x01020304, NwithF, "ab", "c"); }),
      bytes("00 00 0C 01 02 03 04 29 A0 00 00 02") + "abc");
  // The top bit of the id is not masked off.
  add("stream id written as held", both([=] { return pl(0xFFFFFFFF, none, "", ""); }),
      bytes("00 00 06 FF FF FF FF 28 00"));
  add("request-n", simple([] { return RequestNFrame(StreamId(5), 2); }),
      bytes("00 00 0A 00 00 00 05 20 00 00 00 00 02"));
  add("cancel", simple([] { return CancelFrame(StreamId(7)); }), bytes("00 00 06 00 00 00 07 24 00"));
  add("error", simple([] { return ErrorFrame(StreamId(9), ErrorCode::APPLICATION_ERROR, payloadOf("", "A")); }),
      bytes("00 00 0B 00 00 00 09 2C 00 00 00 02 01 41"));
  add("error without data", simple([] { return ErrorFrame(StreamId(0), ErrorCode::CONNECTION_CLOSE, Payload()); }),
      bytes("00 00 0A 00 00 00 00 2C 00 00 00 01 02"));
  // M is set here but no metadata length follows: the metadata runs to the end of the frame, so
  // the length is 6 + 2 = 8.
  add("metadata push", simple([] { return MetadataPushFrame::makeFromMetadata(chainOf("AB")); }),
      bytes("00 00 08 00 00 00 00 31 00") + "AB");
  // Eight zero bytes follow the flags even when there is no data, giving 6 + 8 = 14.
  add("keep-alive with respond", simple([] { return KeepAliveFrame(Flags().respond(true), nullptr); }),
      bytes("00 00 0E 00 00 00 00 0C 80 00 00 00 00 00 00 00 00"));
  add("keep-alive answer with data", simple([] { return KeepAliveFrame(Flags(), chainOf("hi")); }),
      bytes("00 00 10 00 00 00 00 0C 00 00 00 00 00 00 00 00 00") + "hi");

  const std::string setupHead = bytes("00 00 00 00");
  const std::string versions = bytes("00 01 00 00 7F FF FF FF 7F FF FF FF");
  // Length 0x5C is 92: 6 for the header, 12 for the fixed fields, 38 and 29 for the two type names
  // with their length bytes, 3 for the metadata length and 4 for the metadata.
  cases.push_back({"setup as the connection sends it",
                   setup(none, "", kSetupMetadata, "", true, false), nullptr,
                   bytes("00 00 5C") + setupHead + bytes("05 00") + versions + kRivetMimes + bytes("00 00 04") +
                       kSetupMetadata});
  cases.push_back({"setup, binary metadata, no payload", setup(none, "", "", "", true, true), nullptr,
                   bytes("00 00 54") + setupHead + bytes("04 00") + versions + bytes("24") +
                       "application/x-rocket-metadata+binary" + bytes("1C") + "application/x-rocket-payload"});
  // With rivet off both names are "text/plain". Length 0x29 is 6 + 12 + 11 + 11 + 1 = 41.
  cases.push_back({"setup, plain text, data only", setup(none, "", "", "D", false, false), nullptr,
                   bytes("00 00 29") + setupHead + bytes("04 00") + versions + bytes("0A") + "text/plain" +
                       bytes("0A") + "text/plain" + "D"});
  // The token has a two-byte length and stands between the fixed fields and the type names. The
  // binary argument is true here but changes nothing while rivet is off.
  cases.push_back({"setup with a resume token", setup(Flags().resumeToken(true), "tok", "", "", false, true),
                   nullptr,
                   bytes("00 00 2D") + setupHead + bytes("04 80") + versions + bytes("00 03") + "tok" +
                       bytes("0A") + "text/plain" + bytes("0A") + "text/plain"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.viaSerializer()), hex(c.expected));
    if (c.viaAllocator) {
      EXPECT_EQ(hex(c.viaAllocator()), hex(c.expected));
    }
  }
}

TEST(RivetFramesTest, ErrorCodeNames) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "RESERVED"},         {1, "INVALID_SETUP"},     {2, "UNSUPPORTED_SETUP"}, {3, "REJECTED_SETUP"},
      {4, "REJECTED_RESUME"},  {0x101, "CONNECTION_ERROR"}, {0x102, "CONNECTION_CLOSE"},
      {0x201, "APPLICATION_ERROR"}, {0x202, "REJECTED"},  {0x203, "CANCELED"},      {0x204, "INVALID"},
      {0xFFFFFFFF, "RESERVED_EXT"}, {5, "UNKNOWN"},       {0x205, "UNKNOWN"},
  };
  // Values between or after the named ones, such as 5 and 0x205, must give "UNKNOWN" and not a
  // neighbour's name.
  for (auto [code, name] : cases) EXPECT_STREQ(toString(ErrorCode(code)), name) << code;
}

TEST(RivetFramesTest, PayloadFromMetadataAndData) {
  Payload both = payloadOf("mm", "ddd");
  EXPECT_EQ(both.metadataSize(), 2u);
  EXPECT_EQ(both.metadataAndDataSize(), 5u);
  EXPECT_EQ(stringOf(both.buffer()), "mmddd");
  Payload dataOnly = payloadOf("", "ddd");
  EXPECT_EQ(dataOnly.metadataSize(), 0u);
  EXPECT_EQ(dataOnly.dataSize(), 3u);
  Payload neither = Payload::makeFromMetadataAndData(nullptr, nullptr);
  EXPECT_EQ(neither.metadataAndDataSize(), 0u);
  // Two null parts still give a buffer that can be referenced, just with no bytes in it.
  EXPECT_TRUE(neither.buffer().empty());
  EXPECT_EQ(neither.dataAlignment(), 0u);
  EXPECT_FALSE(neither.dataProtocol());

  // append puts bytes at the end and adds up the metadata sizes, without moving anything: 2 + 1 =
  // 3, while the bytes read "mmdddMD". The metadata is therefore the leading part of the buffer
  // only if no data came before a later fragment's metadata.
  both.append(payloadOf("M", "D"));
  EXPECT_EQ(both.metadataSize(), 3u);
  EXPECT_EQ(both.metadataAndDataSize(), 7u);
  EXPECT_EQ(stringOf(both.buffer()), "mmdddMD");
  // A metadata size of 3 can't fit in two bytes, and the constructor refuses it.
  EXPECT_THROW(Payload(chainOf("ab"), 3), std::length_error);
}

// Fragments as they are received: each a few bytes of a read block it
// shares. Kept, the payload holds about their bytes, not the blocks; and it
// keeps them in a short chain. A fragment that fills its block is linked.
TEST(RivetFramesTest, KeptFragmentsHoldAboutTheirBytesNotTheBlocksTheyCameIn) {
  constexpr std::size_t kBlock = 4096;
  auto fragmentOf = [](const std::string& s, std::size_t blockSize) {
    auto block = IoChunk::create(blockSize);
    std::memset(block->writableTail(), '.', blockSize);
    block->append(blockSize);
    std::memcpy(block->writableData(), s.data(), s.size());
    // The clone shares the block, and the block's own handle goes away on return. What is left is
    // a view of a few bytes that keeps all 4096 alive.
    auto view = block->cloneOne();
    view->trimEnd(blockSize - s.size());
    return view;
  };
  for (const std::size_t fragmentSize : {std::size_t(1), std::size_t(7), std::size_t(300)}) {
    SCOPED_TRACE(fragmentSize);
    Payload kept(fragmentOf(std::string(fragmentSize, 'a'), kBlock), fragmentSize);
    // The first fragment comes in through the constructor, so it is compacted explicitly; the ones
    // that append adds need no such call.
    kept.compact();
    std::string expected(fragmentSize, 'a');
    for (int i = 0; i < 10000; ++i) {
      // The letter changes with i, so a lost or swapped piece shows up in the final comparison.
      const std::string piece(fragmentSize, char('b' + i % 20));
      kept.append(Payload(fragmentOf(piece, kBlock), i % 2 ? 0 : fragmentSize));
      expected += piece;
    }
    EXPECT_EQ(kept.metadataAndDataSize(), expected.size());
    EXPECT_EQ(stringOf(kept.buffer()), expected);
    // With one-byte fragments there are 10001 bytes and the limit is 21026. Keeping the blocks
    // would hold about 41 million bytes.
    EXPECT_LE(kept.buffer().computeChainCapacity(), 2 * expected.size() + 1024);
    // With 300-byte fragments, 3000300 bytes in at most 64 buffers means that pieces are gathered
    // into buffers of about 47000 bytes on average.
    EXPECT_LE(kept.buffer().countChainElements(), 64u);
  }
  // A fragment that fills its buffer is kept as it came.
  Payload big(fragmentOf(std::string(kBlock, 'x'), kBlock), 0);
  const IoChunk* block = &big.buffer();
  Payload whole;
  whole.append(std::move(big));
  // prev() of the head is the tail of the circular chain. The same address as before shows that
  // the buffer itself was linked and its bytes were not copied.
  EXPECT_EQ(whole.buffer().prev(), block);
}

// Fragments that use most of their read blocks (or all of them) are not
// copied for their size, but a payload of thousands of them still keeps a
// short chain: a reader that crosses every buffer end of a long chain would
// do work that grows with the square of the fragment count.
TEST(RivetFramesTest, ManyFragmentsThatFillTheirBlocksKeepAShortChain) {
  constexpr std::size_t kBlock = 4096;
  constexpr int kFragments = 4000;
  // 2100 is just over half of a 4096-byte block, and kBlock fills it completely.
  for (const std::size_t fragmentSize : {std::size_t(2100), kBlock}) {
    SCOPED_TRACE(fragmentSize);
    Payload kept;
    std::string expected;
    for (int i = 0; i < kFragments; ++i) {
      auto block = IoChunk::create(kBlock);
      std::memset(block->writableTail(), char('a' + i % 26), kBlock);
      block->append(kBlock);
      block->trimEnd(kBlock - fragmentSize);
      // The first half of the fragments is all metadata and the second half all data, so the
      // metadata stays in front. For 2100 bytes that makes 2000 * 2100 = 4200000 metadata bytes.
      kept.append(Payload(std::move(block), i < kFragments / 2 ? fragmentSize : 0));
      expected += std::string(fragmentSize, char('a' + i % 26));
    }
    EXPECT_EQ(kept.metadataSize(), fragmentSize * (kFragments / 2));
    EXPECT_EQ(stringOf(kept.buffer()), expected);
    // For full blocks, 16384000 / 32768 + 16 allows 516 buffers, compared with 4000 fragments.
    EXPECT_LE(kept.buffer().countChainElements(), expected.size() / (32 * 1024) + 16);
    EXPECT_LE(kept.buffer().computeChainCapacity(), 2 * expected.size() + 1024);
  }
}

// A payload buffer with room for the header in front of it.
std::unique_ptr<IoChunk> withHeadroom(const std::string& s, std::size_t headroom) {
  return IoChunk::copyBuffer(s.data(), s.size(), headroom);
}

TEST(RivetFramesTest, InPlaceHeaderGivesTheSerializerBytesWithoutABuffer) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IoChunk>(Payload&&)> viaAllocator;
    std::function<std::string(Payload&&)> viaSerializer;
    // Length 3, stream id 4, type and flags 2 and metadata length 3 add up to 12; frames with a
    // request-n need 4 more.
    std::size_t headerSize;
  };
  const Flags F = Flags().follows(true);
  const Case cases[] = {
      {"request-response", [&](Payload&& p) { return RequestResponseFrame(StreamId(1), F, std::move(p)).serialize(); },
       [&](Payload&& p) {
         return viaSerializer([&](Serializer& s) { RequestResponseFrame(StreamId(1), F, std::move(p)).serializeIntoSingleFrame(s); });
       },
       12},
      {"request-fnf", [&](Payload&& p) { return RequestFnfFrame(StreamId(3), Flags(), std::move(p)).serialize(); },
       [&](Payload&& p) {
         return viaSerializer([&](Serializer& s) { RequestFnfFrame(StreamId(3), Flags(), std::move(p)).serializeIntoSingleFrame(s); });
       },
       12},
      {"payload", [&](Payload&& p) { return PayloadFrame(StreamId(5), Flags().next(true).complete(true), std::move(p)).serialize(); },
       [&](Payload&& p) {
         return viaSerializer([&](Serializer& s) {
           PayloadFrame(StreamId(5), Flags().next(true).complete(true), std::move(p)).serializeIntoSingleFrame(s);
         });
       },
       12},
      {"request-stream", [&](Payload&& p) { return RequestStreamFrame(StreamId(7), 100, F, std::move(p)).serialize(); },
       [&](Payload&& p) {
         return viaSerializer([&](Serializer& s) { RequestStreamFrame(StreamId(7), 100, F, std::move(p)).serializeIntoSingleFrame(s); });
       },
       16},
      {"request-channel", [&](Payload&& p) { return RequestChannelFrame(StreamId(9), 2, Flags().complete(true), std::move(p)).serialize(); },
       [&](Payload&& p) {
         return viaSerializer([&](Serializer& s) {
           RequestChannelFrame(StreamId(9), 2, Flags().complete(true), std::move(p)).serializeIntoSingleFrame(s);
         });
       },
       16},
  };
  const std::string content = "metadata+data";
  // Splits the content after "metadata".
  const std::size_t metadataSize = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.viaSerializer(Payload(chainOf(content), metadataSize));

    // Enough headroom: the header lands in front of the payload bytes.
    auto buffer = withHeadroom(content, c.headerSize);
    const std::uint8_t* payloadStart = buffer->data();
    auto inPlace = c.viaAllocator(Payload(std::move(buffer), metadataSize));
    EXPECT_EQ(hex(stringOf(*inPlace)), hex(expected));
    EXPECT_EQ(inPlace->countChainElements(), 1u);
    EXPECT_EQ(inPlace->data() + c.headerSize, payloadStart);

    // One byte short, metadata size 0, a shared or an unowned buffer: the
    // serializer path, with the same bytes.
    // (A payload this small is packed into the serializer's own buffer.)
    auto shortBuffer = withHeadroom(content, c.headerSize - 1);
    const std::uint8_t* shortStart = shortBuffer->data();
    auto shortRoom = c.viaAllocator(Payload(std::move(shortBuffer), metadataSize));
    EXPECT_EQ(hex(stringOf(*shortRoom)), hex(expected));
    // The original payload address is no longer in the chain, so the bytes were copied.
    EXPECT_FALSE(viewsByte(*shortRoom, shortStart));

    auto sharedBuffer = withHeadroom(content, 64);
    // The second handle makes the buffer shared. There is plenty of headroom, so sharing alone
    // must rule out writing in place, and the clone must keep its content.
    auto clone = sharedBuffer->clone();
    auto shared = c.viaAllocator(Payload(std::move(sharedBuffer), metadataSize));
    EXPECT_EQ(hex(stringOf(*shared)), hex(expected));
    EXPECT_EQ(stringOf(*clone), content);

    // Without metadata the frame has neither M nor the length field, so the expected bytes have to
    // be made again.
    const std::string expectedNoMetadata = c.viaSerializer(Payload(chainOf(content), 0));
    auto noMetadataBuffer = withHeadroom(content, 64);
    const std::uint8_t* noMetadataStart = noMetadataBuffer->data();
    auto noMetadata = c.viaAllocator(Payload(std::move(noMetadataBuffer), 0));
    EXPECT_EQ(hex(stringOf(*noMetadata)), hex(expectedNoMetadata));
    EXPECT_FALSE(viewsByte(*noMetadata, noMetadataStart));
  }
}

TEST(RivetFramesTest, AllocatorSuppliesTheSerializerBuffer) {
  int calls = 0;
  BufferAllocator allocator = [&](std::size_t n) {
    ++calls;
    return IoChunk::create(n);
  };
  auto frame = CancelFrame(StreamId(7)).serialize(&allocator);
  EXPECT_EQ(hex(stringOf(*frame)), "00 00 06 00 00 00 07 24 00");
  EXPECT_EQ(calls, 1);
}

// The header fields of every frame in a written chain.
struct FrameSummary {
  std::uint32_t frameLength;
  std::uint32_t streamId;
  std::uint8_t type;
  std::uint16_t flags;
  std::optional<std::uint32_t> requestN;
  std::optional<std::uint32_t> metadataLength;
  // Lets gtest compare whole vectors of summaries; the output operator below makes a mismatch
  // readable.
  bool operator==(const FrameSummary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FrameSummary& f) {
  os << "{len " << f.frameLength << " id " << f.streamId << " type " << int(f.type) << " flags " << std::hex
     << f.flags << std::dec;
  if (f.requestN) os << " n " << *f.requestN;
  if (f.metadataLength) os << " md " << *f.metadataLength;
  return os << "}";
}

std::vector<FrameSummary> summarize(const IoChunk& chain) {
  std::vector<FrameSummary> out;
  drosk::io::Cursor cursor(&chain);
  auto be = [&](int n) {
    std::uint32_t v = 0;
    // Collects bytes with the highest first, reading one at a time so that a field may cross a
    // buffer end.
    for (int i = 0; i < n; ++i) v = v << 8 | cursor.read<std::uint8_t>();
    return v;
  };
  while (!cursor.isAtEnd()) {
    FrameSummary f{};
    f.frameLength = be(3);
    f.streamId = be(4);
    const std::uint32_t word = be(2);
    // For 0x28A0 the upper six bits give type 10 and the lower ten give flags 0xA0, that is F and
    // N.
    f.type = std::uint8_t(word >> 10);
    f.flags = std::uint16_t(word & 0x3FF);
    // frameLength counts the stream id and the type word but not itself, so six bytes are already
    // used. The optional fields add to this before the rest is skipped; a wrong count would put
    // the next frame's start in the wrong place.
    std::size_t consumed = 6;
    if (f.type == 6 || f.type == 7) f.requestN = be(4), consumed += 4;
    if (f.flags & 0x100) f.metadataLength = be(3), consumed += 3;
    cursor.skip(f.frameLength - consumed);
    out.push_back(f);
  }
  return out;
}

std::unique_ptr<IoChunk> filled(std::size_t n, char c) {
  auto b = IoChunk::create(n);
  std::memset(b->writableData(), c, n);
  b->append(n);
  return b;
}

// The most payload bytes, metadata and data together, that go into one fragment. It is 512 below
// the largest three-byte value, so header fields such as the ten bytes in kMax + 10 still fit in
// the length.
constexpr std::uint32_t kMax = 0xFFFDFF;

TEST(RivetFramesTest, FragmentationBoundary) {
  // Exactly kMax bytes stay in one frame: six header bytes are counted in the length and three
  // more hold the length itself.
  auto at = PayloadFrame(StreamId(1), Flags().next(true), Payload(filled(kMax, 'a'), 0)).serialize();
  EXPECT_EQ(summarize(*at), (std::vector<FrameSummary>{{kMax + 6, 1, 10, 0x20, {}, {}}}));
  EXPECT_EQ(at->computeChainDataLength(), kMax + 9);

  auto over = PayloadFrame(StreamId(1), Flags().next(true), Payload(filled(kMax + 1, 'a'), 0)).serialize();
  // One byte more gives two frames. The first has F added to N (0xA0), and the second holds the
  // last byte, with length 6 + 1 and N alone.
  EXPECT_EQ(summarize(*over), (std::vector<FrameSummary>{{kMax + 6, 1, 10, 0xA0, {}, {}}, {7, 1, 10, 0x20, {}, {}}}));
  // Payload bytes are cut, not copied or changed.
  std::string tail = stringOf(*over).substr(kMax + 9);
  // Past the first frame the last payload byte follows an ordinary header; 61 is 'a'.
  EXPECT_EQ(hex(tail), "00 00 07 00 00 00 01 28 20 61");
}

TEST(RivetFramesTest, FragmentFlagsPerRecordType) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IoChunk>()> write;
    std::vector<FrameSummary> expected;
  };
  // Cuts into three fragments of kMax, kMax and 5 bytes.
  const std::size_t size = 2 * std::size_t(kMax) + 5;
  // The first frame keeps its own type and request-n, and the later ones are payload frames (type
  // 10). F is on all but the last. After a request the payload frames carry N, even though the
  // request itself shows none.
  const Case cases[] = {
      {"request-stream",
       [&] { return RequestStreamFrame(StreamId(3), 10, Flags(), Payload(filled(size, 's'), 0)).serialize(); },
       {{kMax + 10, 3, 6, 0x80, 10u, {}}, {kMax + 6, 3, 10, 0xA0, {}, {}}, {11, 3, 10, 0x20, {}, {}}}},
      {"request-response",
       [&] { return RequestResponseFrame(StreamId(1), Flags(), Payload(filled(kMax + 2, 'r'), 0)).serialize(); },
       {{kMax + 6, 1, 4, 0x80, {}, {}}, {8, 1, 10, 0x20, {}, {}}}},
      {"request-fnf",
       [&] { return RequestFnfFrame(StreamId(1), Flags(), Payload(filled(kMax + 2, 'r'), 0)).serialize(); },
       {{kMax + 6, 1, 5, 0x80, {}, {}}, {8, 1, 10, 0x20, {}, {}}}},
      {"request-channel with C shows C first and last",
       [&] {
         // C goes on the first frame (0xC0, F and C) and on the last (0x60, C and N), but not on
         // the middle one (0xA0, F and N).
         return RequestChannelFrame(StreamId(5), 1, Flags().complete(true), Payload(filled(size, 'c'), 0)).serialize();
       },
       {{kMax + 10, 5, 7, 0xC0, 1u, {}}, {kMax + 6, 5, 10, 0xA0, {}, {}}, {11, 5, 10, 0x60, {}, {}}}},
      {"payload with C and N shows C last only",
       [&] { return PayloadFrame(StreamId(7), Flags().complete(true).next(true), Payload(filled(kMax + 1, 'p'), 0)).serialize(); },
       {{kMax + 6, 7, 10, 0xA0, {}, {}}, {7, 7, 10, 0x60, {}, {}}}},
      {"payload without N keeps N off",
       [&] { return PayloadFrame(StreamId(7), Flags(), Payload(filled(kMax + 1, 'p'), 0)).serialize(); },
       {{kMax + 6, 7, 10, 0x80, {}, {}}, {7, 7, 10, 0x00, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize(*c.write()), c.expected);
  }
}

TEST(RivetFramesTest, MetadataLongerThanOneFragment) {
  // The first frame takes kMax metadata bytes, with M and F. The second has M again for the 10
  // bytes left over, followed by the 5 data bytes, so its length is 6 + 3 + 15 = 24.
  auto metadata = filled(kMax + 10, 'm');
  auto frames = RequestResponseFrame(StreamId(1), Flags(),
                                     Payload::makeFromMetadataAndData(std::move(metadata), chainOf("ddddd")))
                    .serialize();
  EXPECT_EQ(summarize(*frames),
            (std::vector<FrameSummary>{{kMax + 9, 1, 4, 0x180, {}, kMax}, {6 + 3 + 15, 1, 10, 0x120, {}, 10u}}));
  // The first frame takes kMax + 12 bytes with its length field, and the second frame's header
  // takes 12 more.
  EXPECT_EQ(hex(stringOf(*frames).substr(kMax + 24)), hex("mmmmmmmmmmddddd"));
}

// ---- readers ----------------------------------------------------------------------

TEST(RivetFramesTest, ReadersUnderEverySplit) {
  // Received frames start at the stream id.
  const std::string payloadBytes = bytes("00 00 00 05 29 60 00 00 02") + "mmdata";
  const std::string extBytes = bytes("00 00 00 07 FF 00 00 00 12 34 00 00 01") + "xy";
  const std::string errorBytes = bytes("00 00 00 09 2D 00 00 00 02 02 00 00 01") + "zz";
  const std::string keepAliveBytes = bytes("00 00 00 00 0C 00 01 02 03 04 05 06 07 08") + "ka";
  // The request-n has its top bit set, and the reader must keep it.
  const std::string requestNBytes = bytes("00 00 00 05 20 00 80 00 00 02");
  const std::string cancelBytes = bytes("00 00 00 07 24 00");
  const std::string pushBytes = bytes("00 00 00 00 31 00") + "push";
  // Splitting puts buffer ends inside the header fields too, so a reader can't assume that a field
  // lies in one buffer.
  for (const auto& pieces : splitsOf(payloadBytes)) {
    PayloadFrame f(chainOf(pieces));
    EXPECT_EQ(f.streamId(), StreamId(5));
    EXPECT_EQ(f.flags().value(), 0x160);
    EXPECT_EQ(f.payload().metadataSize(), 2u);
    EXPECT_EQ(stringOf(f.payload().buffer()), "mmdata");
    EXPECT_EQ(f.payload().dataAlignment(), 0u);
    EXPECT_FALSE(f.payload().dataProtocol());
  }
  for (const auto& pieces : splitsOf(extBytes)) {
    ExtFrame f(chainOf(pieces));
    EXPECT_EQ(f.streamId(), StreamId(7));
    EXPECT_EQ(f.flags().value(), 0x300);
    // The four bytes after the flags hold 0x1234, yet the accessor gives 0: the raw value is not
    // passed on.
    EXPECT_EQ(f.extFrameType(), 0u);
    EXPECT_EQ(f.payload().metadataSize(), 1u);
    EXPECT_EQ(stringOf(f.payload().buffer()), "xy");
  }
  for (const auto& pieces : splitsOf(errorBytes)) {
    // M set: everything after the code is still data.
    ErrorFrame f(chainOf(pieces));
    EXPECT_EQ(f.streamId(), StreamId(9));
    EXPECT_EQ(f.errorCode(), ErrorCode::REJECTED);
    EXPECT_EQ(f.payload().metadataSize(), 0u);
    // The three bytes that look like a metadata length are returned as part of the data.
    EXPECT_EQ(stringOf(f.payload().buffer()), bytes("00 00 01") + "zz");
  }
  for (const auto& pieces : splitsOf(keepAliveBytes)) {
    KeepAliveFrame f(chainOf(pieces));
    EXPECT_FALSE(f.flags().respond());
    EXPECT_EQ(stringOf(f.data()), "ka");
  }
  for (const auto& pieces : splitsOf(requestNBytes)) {
    RequestNFrame f(chainOf(pieces));
    EXPECT_EQ(f.streamId(), StreamId(5));
    EXPECT_EQ(f.requestN(), 0x80000002u);
  }
  for (const auto& pieces : splitsOf(cancelBytes)) EXPECT_EQ(CancelFrame(chainOf(pieces)).streamId(), StreamId(7));
  for (const auto& pieces : splitsOf(pushBytes)) EXPECT_EQ(stringOf(MetadataPushFrame(chainOf(pieces)).metadata()), "push");
}

TEST(RivetFramesTest, ReadersKeepTheReceivedBuffer) {
  auto frame = chainOf(bytes("00 00 00 05 28 20") + "data");
  const std::uint8_t* dataStart = frame->data() + 6;
  PayloadFrame f(std::move(frame));
  // Without metadata the header takes six bytes. The same address afterwards shows that the reader
  // trimmed the buffer and did not copy it.
  EXPECT_EQ(f.payload().buffer().data(), dataStart);
}

TEST(RivetFramesTest, BadReceivedFramesThrow) {
  struct Case {
    const char* name;
    std::string frame;
    std::function<void(std::unique_ptr<IoChunk>)> read;
    std::string message;  // empty: std::out_of_range
  };
  auto payload = [](std::unique_ptr<IoChunk> b) { PayloadFrame f(std::move(b)); };
  auto cancel = [](std::unique_ptr<IoChunk> b) { CancelFrame f(std::move(b)); };
  auto requestN = [](std::unique_ptr<IoChunk> b) { RequestNFrame f(std::move(b)); };
  auto keepAlive = [](std::unique_ptr<IoChunk> b) { KeepAliveFrame f(std::move(b)); };
  auto error = [](std::unique_ptr<IoChunk> b) { ErrorFrame f(std::move(b)); };
  auto ext = [](std::unique_ptr<IoChunk> b) { ExtFrame f(std::move(b)); };
  // The type is the upper six bits of the word after the stream id: 0x0800 gives 2 and 0xF800
  // gives 62. Rows with an empty message are cut off inside a field, so reading runs past the end.
  const Case cases[] = {
      {"type 2", bytes("00 00 00 01 08 00"), cancel, "Parsed unexpected frame type: 2"},
      {"type 0", bytes("00 00 00 01 00 00"), cancel, "Parsed unexpected frame type: 0"},
      {"type 13", bytes("00 00 00 01 34 00"), cancel, "Parsed unexpected frame type: 13"},
      {"type 62", bytes("00 00 00 01 F8 00"), cancel, "Parsed unexpected frame type: 62"},
      {"flags 0x001", bytes("00 00 00 01 28 01"), payload, "received invalid flags 1"},
      {"flags 0x3FF", bytes("00 00 00 01 2B FF"), payload, "received invalid flags 1023"},
      {"metadata length past the frame", bytes("00 00 00 01 29 00 00 00 05") + "abcd", payload,
       "Metadata length 5 is larger than the 4 bytes left in the frame"},
      {"ext metadata length past the frame", bytes("00 00 00 01 FD 00 00 00 00 00 00 00 09") + "ab", ext,
       "Metadata length 9 is larger than the 2 bytes left in the frame"},
      {"empty frame", "", cancel, ""},
      {"short header", bytes("00 00 00 01 24"), cancel, ""},
      {"metadata length cut", bytes("00 00 00 01 29 00 00 00"), payload, ""},
      {"request-n cut", bytes("00 00 00 01 20 00 00 00 01"), requestN, ""},
      {"keep-alive position cut", bytes("00 00 00 00 0C 00 00 00 00"), keepAlive, ""},
      {"error code cut", bytes("00 00 00 01 2C 00 00 02"), error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read(chainOf(c.frame));
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.message, "") << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(RivetFramesTest, FlagsRejectReservedBits) {
  for (std::uint16_t v = 0; v < 0x400; ++v) {
    // The low five bits are reserved: 0x20 is accepted and 0x21 throws. That leaves 32 valid
    // values out of 1024.
    if (v & 0x1F) {
      EXPECT_THROW(Flags{v}, std::runtime_error) << v;
    } else {
      EXPECT_EQ(Flags(v).value(), v);
    }
  }
}

// What is written reads back as the same frame.
TEST(RivetFramesTest, WrittenPayloadFramesReadBack) {
  auto written = PayloadFrame(StreamId(42), Flags().next(true), payloadOf("meta", "data")).serialize();
  drosk::IoChunkQueue q;
  q.append(std::move(written));
  // Drops the length field, as the reader expects the stream id first.
  q.trimStart(3);
  PayloadFrame read(q.move());
  EXPECT_EQ(read.streamId(), StreamId(42));
  // M was added by the writer because there is metadata; together with N that is 0x120.
  EXPECT_EQ(read.flags().value(), 0x120);
  EXPECT_EQ(read.payload().metadataSize(), 4u);
  EXPECT_EQ(stringOf(read.payload().buffer()), "metadata");
}

}  // namespace
}  // namespace tarn::rivet
