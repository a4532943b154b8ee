/*
 * Exercises the codecs by packing data, unpacking it and comparing the bytes, the shape of the
 * output chain or the exact error text. Helpers build repeatable text and cut it into chains with
 * empty elements, so readers meet element borders in awkward places. The zlib codec is checked
 * against zlib itself, and the auto-detecting codec is checked for how it chooses among its
 * candidates and combines their limits. Two small codecs defined here stand in for real formats,
 * so length bounds, buffer sizing and chain handling can be tested without zlib. Error texts are
 * compared in full, so rewording a message in the codecs breaks these tests.
 */
#include "drosk/compression/Codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drosk/compression/Zlib.h"
#include "drosk/io/Cursor.h"
#include "BufferTestUtil.h"

namespace drosk::compression {
namespace {

// Compressible text that is not a single repeated byte.
std::string sampleText(std::size_t n) {
  std::string s;
  s.reserve(n);
  // The fixed seed makes the text repeatable: equal n gives equal text, and a shorter text is a
  // prefix of a longer one. The unsigned 32-bit product wraps, which is well defined.
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "record " + std::to_string(x % 1000) + (x & 0x10000 ? " ok\n" : " retry\n");
  }
  // The loop stops after a whole record and can overshoot, so the tail is cut to give exactly n
  // bytes.
  s.resize(n);
  return s;
}

// The bytes as a chain cut at the given sizes (the rest in a last element),
// with an empty element between pieces.
std::unique_ptr<IoChunk> chainOf(const std::string& s, std::vector<std::size_t> cuts) {
  // The chain starts with an empty element, so a reader that looks just at the head finds no data.
  // chainOf("abcdef", {2}) gives "", "ab", "", "cdef", "".
  std::unique_ptr<IoChunk> head = IoChunk::create(0);
  std::size_t at = 0;
  // The full size serves as a final cut; the min below clamps it to whatever is left. A cut past
  // the end is clamped the same way, down to an empty piece.
  cuts.push_back(s.size());
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, s.size() - at);
    head->appendToChain(IoChunk::copyBuffer(s.data() + at, n));
    head->appendToChain(IoChunk::create(0));
    at += n;
  }
  return head;
}

// The chain's bytes cut into pieces of `piece` bytes.
std::unique_ptr<IoChunk> rechunk(const IoChunk& chain, std::size_t piece) {
  const std::string s = chain.to<std::string>();
  // The division drops the remainder, which chainOf puts in its last piece: 10 bytes with a piece
  // of 4 become 4, 4 and 2. A piece of 0 would divide by zero.
  std::vector<std::size_t> cuts(s.size() / piece, piece);
  return chainOf(s, cuts);
}

using drosk::testing::messageOf;

TEST(ZlibStreamCodec, RoundTripsLargeChainsInBothFormats) {
  const std::string input = sampleText(5 << 20);  // output of more than 4 MiB
  // The cuts mix a single byte, a mid-sized piece, three bytes and 1 MiB; roughly 4 MiB remain for
  // the last piece.
  auto chain = chainOf(input, {1, 70000, 3, 1 << 20});
  for (CodecType type : {CodecType::Zlib, CodecType::Gzip}) {
    SCOPED_TRACE(static_cast<int>(type));
    ZlibStreamCodec codec(type, kFastestLevel);
    auto compressed = codec.compress(chain.get());
    ASSERT_LT(compressed->computeChainDataLength(), input.size() / 4);
    EXPECT_TRUE(codec.canUncompress(compressed.get()));
    // Unknown length: grows in steps; given length: one buffer.
    auto unknown = codec.uncompress(compressed.get());
    // Mirrors the step rule for output of unknown length: four times the larger of 128 KiB and the
    // compressed size, capped at 4 MiB. A compressed size of 700 KiB would give steps of 2800 KiB.
    // Changing the growth rule in the codec means changing it here too.
    const std::size_t step =
        std::min<std::size_t>(4 * std::max<std::size_t>(128 << 10, compressed->computeChainDataLength()), 4 << 20);
    // Division rounded up, since the last step may be partly filled: 5 MiB in 4 MiB steps makes 2
    // elements.
    EXPECT_EQ(unknown->countChainElements(), (input.size() + step - 1) / step);
    EXPECT_EQ(unknown->to<std::string>(), input);
    auto known = codec.uncompress(compressed.get(), input.size());
    EXPECT_EQ(known->countChainElements(), 1u);
    EXPECT_EQ(known->to<std::string>(), input);
    // However the compressed bytes are split, the result is the same.
    for (std::size_t piece : {1u, 7u, 4096u}) {
      if (piece == 1 && type == CodecType::Gzip) continue;  // one run of byte-sized pieces is enough
      auto pieces = rechunk(*compressed, piece);
      EXPECT_EQ(codec.uncompress(pieces.get(), input.size())->to<std::string>(), input) << piece;
    }
    // A given length is an exact promise, not an upper bound: a stream that ends one byte short of
    // it is an error.
    EXPECT_THROW(codec.uncompress(compressed.get(), input.size() + 1), std::runtime_error);
  }
}

TEST(ZlibStreamCodec, ReadsWhatZlibWritesAndTheOtherWayRound) {
  const std::string input = sampleText(300000);
  // compressBound gives the worst-case size, so compress2 cannot fail for lack of room.
  std::string theirs(compressBound(input.size()), '\0');
  // In and out parameter: the buffer's capacity before the call, the bytes written after it. The
  // resize below depends on that second value.
  uLongf n = theirs.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(theirs.data()), &n, reinterpret_cast<const Bytef*>(input.data()),
                      input.size(), 9),
            Z_OK);
  theirs.resize(n);
  ZlibStreamCodec codec(CodecType::Zlib);
  EXPECT_EQ(codec.uncompress(StringPiece(theirs)), input);

  const std::string ours = codec.compress(StringPiece(input));
  // A zlib stream does not record its uncompressed size, so the buffer is sized from the known
  // input.
  std::string back(input.size(), '\0');
  uLongf m = back.size();
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(back.data()), &m, reinterpret_cast<const Bytef*>(ours.data()),
                         ours.size()),
            Z_OK);
  EXPECT_EQ(back, input);
  // The stream state is reset between calls on one codec.
  EXPECT_EQ(codec.uncompress(StringPiece(ours)), input);
  // Byte equality holds because deflate is deterministic for the same input, level and settings;
  // state left over from the calls before would show up here.
  EXPECT_EQ(codec.compress(StringPiece(input)), ours);
}

TEST(ZlibStreamCodec, OutputIsBoundedByTheLimit) {
  const std::string zeros(4 << 20, '\0');
  ZlibStreamCodec codec(CodecType::Zlib);
  const std::string bomb = codec.compress(StringPiece(zeros));
  // Deflate shrinks data by at most about 1000 to 1, so 4 MiB of zeros come to some 4 KB. The
  // small input shows that the limit acts on output size, not on input size.
  ASSERT_LT(bomb.size(), 10000u);
  const std::string kOver = "Codec: uncompressed output exceeds the limit";
  struct Case {
    std::uint64_t limit;
    // The length passed to uncompress; nullopt leaves the codec to find the end by itself.
    std::optional<std::uint64_t> given;
    bool ok;
  };
  // The limit is inclusive: 4194304 bytes pass under a limit of 4194304 and fail under 4194303,
  // whether or not the length is given.
  const Case cases[] = {
      {zeros.size(), std::nullopt, true},
      {zeros.size(), zeros.size(), true},
      {zeros.size() - 1, std::nullopt, false},
      {zeros.size() - 1, zeros.size(), false},  // refused before anything is allocated
      {1 << 20, std::nullopt, false},
      {0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The codec is shared by the cases, so each one replaces the limit set by the case before.
    codec.setUncompressedLimit(c.limit);
    // The cut at 100 spreads the stream over several elements. Chain and string overloads must
    // both honour the limit, so each case runs through the two of them.
    auto in = chainOf(bomb, {100});
    if (c.ok) {
      EXPECT_EQ(codec.uncompress(in.get(), c.given)->computeChainDataLength(), zeros.size());
      EXPECT_EQ(codec.uncompress(StringPiece(bomb), c.given).size(), zeros.size());
    } else {
      EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(in.get(), c.given); }), kOver);
      EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(StringPiece(bomb), c.given); }), kOver);
    }
  }
  // The default limit applies without a call.
  EXPECT_EQ(ZlibStreamCodec(CodecType::Gzip).uncompressedLimit(), kDefaultUncompressedLimit);
}

TEST(ZlibStreamCodec, BadStreams) {
  ZlibStreamCodec codec(CodecType::Zlib);
  const std::string good = codec.compress(StringPiece(std::string_view("hello hello hello")));
  struct Case {
    const char* name;
    std::unique_ptr<IoChunk> data;
    std::string message;
  };
  // Filled with push_back because Case owns a unique_ptr; an initializer list would have to copy
  // its elements.
  std::vector<Case> cases;
  cases.push_back({"junk in the same element", IoChunk::copyBuffer(good + "xx"), "Codec: Junk after end of data"});
  // Cutting at good.size() ends one element exactly where the stream ends, so the extra byte is
  // found by looking on through the chain, past an empty element.
  cases.push_back({"junk in a later element", chainOf(good + "x", {good.size()}), "Codec: Junk after end of data"});
  // A zlib stream ends in a 4-byte checksum. Dropping 3 bytes keeps the whole deflate body, yet
  // the end is not reached and the input has run out.
  cases.push_back({"truncated", IoChunk::copyBuffer(good.substr(0, good.size() - 3)),
                   "Codec: no forward progress made"});
  std::string corrupt = good;
  // Bytes 0 and 1 are the zlib header and stay intact, so the failure comes from the deflate data
  // itself. The -3 in the message is zlib's Z_DATA_ERROR.
  corrupt[3] ^= 0x55;
  corrupt[4] ^= 0x55;
  cases.push_back({"corrupt", IoChunk::copyBuffer(corrupt), "ZlibStreamCodec: error: -3"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(c.data.get()); }), c.message);
  }
  // zlib levels end at 9, so 10 is the first value above the range. The check sits in the
  // constructor and throws before any data is seen.
  EXPECT_EQ(messageOf<std::invalid_argument>([] { ZlibStreamCodec(CodecType::Zlib, 10); }),
            "ZlibStreamCodec: invalid level: 10");
}

TEST(Codec, ArgumentChecks) {
  ZlibStreamCodec codec(CodecType::Zlib);
  // A typed null pointer selects the chain overload rather than the string one.
  const IoChunk* none = nullptr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { codec.compress(none); }), "Codec: data must not be nullptr");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { codec.uncompress(none); }), "Codec: data must not be nullptr");
  // Not null, but three elements without a byte. Uncompressing it gives empty output instead of an
  // error, although it is no valid zlib stream; a nonzero given length still contradicts it.
  auto empty = chainOf("", {});
  auto out = codec.uncompress(empty.get());
  EXPECT_EQ(out->computeChainDataLength(), 0u);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(empty.get(), 5); }),
            "Codec: invalid uncompressed length");
  EXPECT_EQ(codec.getUncompressedLength(empty.get(), 0), std::optional<std::uint64_t>(0));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.getUncompressedLength(empty.get(), 3); }),
            "Invalid uncompressed length");
  auto some = IoChunk::copyBuffer("x");
  // With data present and no length given, the zlib codec reports the length as unknown rather
  // than guessing.
  EXPECT_EQ(codec.getUncompressedLength(some.get(), std::nullopt), std::nullopt);
  // An empty input compresses to a valid (empty) stream.
  auto packed = codec.compress(empty.get());
  // The stream still carries a header and a checksum, so its size is above zero.
  EXPECT_GT(packed->computeChainDataLength(), 0u);
  EXPECT_EQ(codec.uncompress(packed.get(), 0)->computeChainDataLength(), 0u);
}

TEST(Codec, FormatDetection) {
  struct Case {
    std::vector<std::string> pieces;
    bool zlib, gzip;
  };
  // A zlib header is valid when the low four bits of its first byte are 8 and both bytes, read
  // big-endian, are a multiple of 31: 0x789c is 30876 = 31 * 996, while 0x789d leaves 1. One byte
  // alone is too little for either format, and a header may be split over elements.
  const Case cases[] = {
      {{"\x78\x9c"}, true, false},
      {{"\x78\x9d"}, false, false},
      {{"\x78"}, false, false},
      {{"\x78", "\x01"}, true, false},
      {{"\x68\x81"}, true, false},  // a smaller window is still deflate
      {{"\x79\x9c"}, false, false},
      {{"\x1f\x8b"}, false, true},
      {{"", "\x1f", "", "\x8b\x08"}, false, true},
      {{"\x1f"}, false, false},
      {{""}, false, false},
  };
  ZlibStreamCodec zlib(CodecType::Zlib), gzip(CodecType::Gzip);
  for (const auto& c : cases) {
    std::unique_ptr<IoChunk> chain;
    std::string all;
    for (const auto& p : c.pieces) {
      all += p;
      auto one = IoChunk::copyBuffer(p);
      // The first piece becomes the head itself, so a case can begin with an empty head element.
      if (chain) chain->appendToChain(std::move(one));
      else chain = std::move(one);
    }
    SCOPED_TRACE(::testing::PrintToString(all));
    EXPECT_EQ(zlib.canUncompress(chain.get()), c.zlib);
    EXPECT_EQ(gzip.canUncompress(chain.get()), c.gzip);
  }
  // Ties the two answers together: a prefix the codec lists must also be one it recognises.
  for (const auto& prefix : zlib.validPrefixes()) EXPECT_TRUE(zlib.canUncompress(IoChunk::copyBuffer(prefix).get()));
  auto four = IoChunk::copyBuffer(std::string_view("\x28\xb5\x2f\xfd"));
  // The lowest byte of the constant is compared with the first byte of data: 0x28, then 0xb5,
  // 0x2f, 0xfd. With three bytes the answer is false, not a read past the end.
  EXPECT_TRUE(detail::dataStartsWithLE(four.get(), 0xFD2FB528, 4));
  EXPECT_FALSE(detail::dataStartsWithLE(IoChunk::copyBuffer(std::string_view("\x28\xb5\x2f")).get(), 0xFD2FB528, 4));
}

TEST(Codec, NoCompressionSharesBuffers) {
  NoCompressionCodec codec;
  auto data = chainOf("abcdef", {2});
  auto out = codec.compress(data.get());
  EXPECT_EQ(out->to<std::string>(), "abcdef");
  // The head is empty, so next() is the element holding "ab". Equal addresses show that the output
  // shares the input's buffer rather than copying it.
  EXPECT_EQ(out->next()->data(), data->next()->data());
  EXPECT_EQ(codec.uncompress(data.get(), 6)->to<std::string>(), "abcdef");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(data.get(), 5); }),
            "NoCompressionCodec: invalid uncompressed length");
  EXPECT_EQ(messageOf<std::invalid_argument>([] { NoCompressionCodec(1); }), "NoCompressionCodec: invalid level 1");
}

// Without a terminal codec, data that no candidate recognises is an error; with one, that data
// passes through unchanged.
std::unique_ptr<AutoDetectCodec> autoCodec(bool withTerminal) {
  std::vector<std::unique_ptr<Codec>> candidates;
  candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Gzip));
  candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Zlib));
  return std::make_unique<AutoDetectCodec>(std::move(candidates),
                                           withTerminal ? std::make_unique<NoCompressionCodec>() : nullptr);
}

TEST(AutoDetectCodec, PicksTheMatchingCandidate) {
  const std::string input = sampleText(10000);
  for (CodecType type : {CodecType::Zlib, CodecType::Gzip}) {
    const std::string packed = ZlibStreamCodec(type).compress(StringPiece(input));
    EXPECT_EQ(autoCodec(false)->uncompress(StringPiece(packed)), input);
  }
  auto plain = autoCodec(false);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { plain->uncompress(StringPiece(std::string_view("plain"))); }),
            "Auto-detecting codec: no candidate codec recognises the data");
  EXPECT_EQ(autoCodec(true)->uncompress(StringPiece(std::string_view("plain"))), "plain");
  // A candidate that recognises the header and then fails: its own error,
  // unless the terminal codec takes over.
  std::string broken = ZlibStreamCodec(CodecType::Zlib).compress(StringPiece(input));
  // Half the stream is gone but the header remains, so the zlib candidate still claims the data
  // and fails later.
  broken.resize(broken.size() / 2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { plain->uncompress(StringPiece(broken)); }),
            "Codec: no forward progress made");
  EXPECT_EQ(autoCodec(true)->uncompress(StringPiece(broken)), broken);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { plain->compress(StringPiece(input)); }),
            "Auto-detecting codec: compress() is not available.");
  // Its limit is the one the candidates work under.
  const std::string zeros = ZlibStreamCodec(CodecType::Gzip).compress(StringPiece(std::string(1 << 20, '\0')));
  // The limit stays set on this codec, so this step comes after the checks that need larger
  // output.
  plain->setUncompressedLimit(1000);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { plain->uncompress(StringPiece(zeros)); }),
            "Codec: uncompressed output exceeds the limit");
  EXPECT_EQ(plain->validPrefixes().size(), 133u);  // every zlib header and the gzip magic
}

// A codec that only states its length needs and bounds.
class BoundedCodec final : public Codec {
 public:
  // Both values are fixed at construction, so a test can combine needs and bounds freely; the data
  // methods just clone their input.
  BoundedCodec(bool needsLength, std::uint64_t max) : Codec(CodecType::Unlisted), needs_(needsLength), max_(max) {}

 private:
  bool doNeedsUncompressedLength() const override { return needs_; }
  std::uint64_t doMaxUncompressedLength() const override { return max_; }
  std::unique_ptr<IoChunk> doCompress(const IoChunk* data) override { return data->clone(); }
  std::unique_ptr<IoChunk> doUncompress(const IoChunk* data, std::optional<std::uint64_t>) override {
    return data->clone();
  }
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override { return n; }
  bool needs_;
  std::uint64_t max_;
};

TEST(AutoDetectCodec, LengthNeedsAndBoundsComeFromItsCodecs) {
  struct Case {
    const char* name;
    // Pairs of (needs the length, largest uncompressed length), one for each candidate.
    std::vector<std::pair<bool, std::uint64_t>> candidates;
    std::optional<std::pair<bool, std::uint64_t>> terminal;
    bool needs;
    std::uint64_t max;
  };
  // The need is an "or" over candidates and terminal; the bound is the largest among them, and 0
  // without any codec. In "largest candidate" the second entry alone supplies both true and 9000.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, false, 0},
      {"one candidate", {{false, 500}}, std::nullopt, false, 500},
      {"largest candidate", {{false, 500}, {true, 9000}, {false, 70}}, std::nullopt, true, 9000},
      {"terminal needs and is larger", {{false, 500}}, std::pair{true, 1u << 20}, true, 1u << 20},
      {"terminal smaller", {{false, 500}}, std::pair{false, 10}, false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Codec>> candidates;
    for (auto [needs, max] : c.candidates) candidates.push_back(std::make_unique<BoundedCodec>(needs, max));
    AutoDetectCodec codec(std::move(candidates),
                          c.terminal ? std::make_unique<BoundedCodec>(c.terminal->first, c.terminal->second) : nullptr);
    EXPECT_EQ(codec.needsUncompressedLength(), c.needs);
    EXPECT_EQ(codec.maxUncompressedLength(), c.max);
  }
  // The bound is enforced like any codec's.
  std::vector<std::unique_ptr<Codec>> one;
  one.push_back(std::make_unique<BoundedCodec>(false, 4));
  AutoDetectCodec bounded(std::move(one), std::make_unique<BoundedCodec>(false, 3));
  EXPECT_EQ(bounded.maxUncompressedLength(), 4u);
  // The length 6 matches the data, so the refusal comes from the bound: the larger of 4 and 3 is
  // 4, and 6 exceeds it.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { bounded.uncompress(StringPiece(std::string_view("abcdef")), 6); }),
            "Codec: uncompressed length too large");
}

TEST(AutoDetectCodec, PrefixesAreListedOnce) {
  std::vector<std::unique_ptr<Codec>> candidates;
  candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Zlib));
  // A second zlib codec repeats all the prefixes of the first; the combined list must count them
  // once.
  candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Zlib));
  candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Gzip));
  AutoDetectCodec codec(std::move(candidates));
  auto prefixes = codec.validPrefixes();
  const auto zlibCount = ZlibStreamCodec(CodecType::Zlib).validPrefixes().size();
  const auto gzipCount = ZlibStreamCodec(CodecType::Gzip).validPrefixes().size();
  EXPECT_EQ(prefixes.size(), zlibCount + gzipCount);
  // Sorting brings equal prefixes next to each other, which adjacent_find needs to detect a
  // duplicate.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(std::adjacent_find(prefixes.begin(), prefixes.end()), prefixes.end());
}

// A stream codec whose data begins with the 8-byte length it claims,
// followed by the bytes themselves: drives the chain layer without zlib.
class FramedCopyCodec final : public StreamCodec {
 public:
  FramedCopyCodec() : StreamCodec(CodecType::Unlisted) {}
  // Size of the whole first output buffer of the latest run, recorded so tests can see how the
  // chain layer allocated it. Both directions write it.
  std::size_t firstBuffer = 0;
  std::uint64_t extraBound = 8;  // what maxCompressedLength adds

 private:
  std::optional<std::uint64_t> doGetUncompressedLength(const IoChunk* data,
                                                       std::optional<std::uint64_t> given) const override {
    io::Cursor c(data);
    std::uint64_t claimed;
    // Fewer than 8 bytes hold no claim, so the caller's length, if there is one, is passed on.
    if (!c.tryRead(claimed)) return given;
    if (given && *given != claimed) throw std::runtime_error("claimed length differs");
    return claimed;
  }
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override { return n + extraBound; }
  void doResetStream() override {
    // -1 marks a header not yet read; 0 cannot, since it means the body is complete.
    left_ = -1;
    headerDone_ = false;
  }
  bool doCompressStream(ByteRange& in, MutableByteRange& out, FlushOp op) override {
    if (!headerDone_) {
      // The header is written in one go and cannot be resumed, so the first buffer needs 8 free
      // bytes.
      if (out.size() < 8) throw std::runtime_error("no room for the header");
      // The header precedes the body, so the total must be known at the start; this codec cannot
      // compress a stream of unstated length.
      const std::uint64_t n = *expectedLength();
      std::memcpy(out.data(), &n, 8);
      out.advance(8);
      headerDone_ = true;
      // out has already moved past the header, so 8 is added back to get the full buffer size.
      firstBuffer = out.size() + 8;
    }
    copy(in, out);
    // True ends the stream. While input remains because out is full, the answer is false and the
    // caller must come back with more room.
    return op == FlushOp::Finish && in.empty();
  }
  bool doUncompressStream(ByteRange& in, MutableByteRange& out, FlushOp) override {
    if (left_ < 0) {
      // The header must lie within one element, so test chains cut no earlier than byte 8.
      if (in.size() < 8) throw std::runtime_error("header split");
      std::memcpy(&left_, in.data(), 8);
      in.advance(8);
      firstBuffer = out.size();
    }
    // Copying is capped at what the claim leaves, so bytes beyond it stay in the input for the
    // chain layer to report. A claim of 3 over "abcdef" leaves "def".
    left_ -= std::int64_t(copy(in, out, std::size_t(left_)));
    return left_ == 0;
  }
  static std::size_t copy(ByteRange& in, MutableByteRange& out, std::size_t most = SIZE_MAX) {
    const std::size_t n = std::min({in.size(), out.size(), most});
    // An empty range may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(out.data(), in.data(), n);
    in.advance(n);
    out.advance(n);
    return n;
  }
  std::int64_t left_ = -1;
  bool headerDone_ = false;
};

std::string framed(std::uint64_t claim, const std::string& body) {
  // The length is stored in the machine's own byte order, as the codec reads it back with memcpy.
  return std::string(reinterpret_cast<const char*>(&claim), 8) + body;
}

TEST(StreamCodec, ClaimedLengthsNeverAllocateBeyondTheLimit) {
  FramedCopyCodec codec;
  codec.setUncompressedLimit(1 << 20);
  // A huge claim from a tiny input is refused before any allocation.
  auto huge = IoChunk::copyBuffer(framed(std::uint64_t{60} << 20, "tiny"));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(huge.get()); }),
            "Codec: uncompressed output exceeds the limit");
  // Within the limit the claimed length sizes the one output buffer.
  const std::string body = sampleText(300000);
  // The header fills one element of its own, followed by 1000 bytes and then the remaining 299000.
  auto ok = chainOf(framed(body.size(), body), {8, 1000});
  auto out = codec.uncompress(ok.get());
  EXPECT_EQ(out->to<std::string>(), body);
  EXPECT_EQ(codec.firstBuffer, body.size());
  EXPECT_EQ(out->countChainElements(), 1u);
  // A claim the data does not meet is an error, not a short result.
  auto shortBody = IoChunk::copyBuffer(framed(10, "abc"));
  // The claim is 10 and the body 3, so 7 bytes stay outstanding and the stream does not reach its
  // end.
  EXPECT_THROW(codec.uncompress(shortBody.get()), std::runtime_error);
  // 11 is the 8-byte header plus the 3 claimed bytes, so the frame ends with its element and "def"
  // lies in a later one.
  auto trailing = chainOf(framed(3, "abcdef"), {11});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.uncompress(trailing.get()); }),
            "Codec: Junk after end of data");
}

TEST(StreamCodec, CompressionOutputComesInOneBufferOrInSteps) {
  const std::string body = sampleText(9 << 20);
  // The cut of 0 adds an empty piece in front of the real data.
  auto input = chainOf(body, {0, 5, 3 << 20});
  struct Case {
    std::uint64_t extraBound;
    std::size_t firstBuffer, elements;
  };
  // With 70 MiB added, the bound is 79 MiB, so output grows in steps: 9 MiB plus 8 bytes take 4 +
  // 4 + 1 MiB and a little, hence 3 elements.
  const Case cases[] = {
      {8, body.size() + 8, 1},                        // the bound fits one buffer
      {std::uint64_t{70} << 20, std::size_t{4} << 20, 3},  // beyond 64 MiB: 4 MiB steps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extraBound);
    FramedCopyCodec codec;
    codec.extraBound = c.extraBound;
    codec.setUncompressedLimit(std::uint64_t{16} << 20);
    auto packed = codec.compress(input.get());
    // Must be checked before the uncompress call below, which overwrites firstBuffer.
    EXPECT_EQ(codec.firstBuffer, c.firstBuffer);
    EXPECT_EQ(packed->countChainElements(), c.elements);
    EXPECT_EQ(packed->computeChainDataLength(), body.size() + 8);
    EXPECT_EQ(codec.uncompress(packed.get())->to<std::string>(), body);
  }
}

TEST(StreamCodec, StreamStatesAreChecked) {
  ZlibStreamCodec codec(CodecType::Zlib);
  std::string buf(100, '\0');
  ByteRange in(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  MutableByteRange out(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
  // The calls below depend on this order. Compression that has begun bars uncompressing, finishing
  // bars more compression, and a reset opens the codec again. The messages contain state numbers,
  // so renumbering the states changes the expected texts.
  codec.resetStream();
  EXPECT_FALSE(codec.compressStream(in, out, StreamCodec::FlushOp::Continue));
  EXPECT_EQ(messageOf<std::logic_error>([&] { codec.uncompressStream(in, out); }),
            "Codec: state is 1; expected state 4");
  // True because the few compressed bytes fit in the 100-byte buffer; with a full buffer,
  // finishing would take further calls.
  EXPECT_TRUE(codec.compressStream(in, out, StreamCodec::FlushOp::Finish));
  EXPECT_EQ(messageOf<std::logic_error>([&] { codec.compressStream(in, out, StreamCodec::FlushOp::Finish); }),
            "Codec: state is 5; expected state 3");
  // Announces a total of 0 bytes, so the single byte offered next contradicts it and is refused.
  codec.resetStream(0);
  ByteRange some(reinterpret_cast<const std::uint8_t*>("x"), 1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { codec.compressStream(some, out); }),
            "Codec: invalid uncompressed length");
}

}  // namespace
}  // namespace drosk::compression
