/*
 * Exercises the Brisk codec through the codec factory: how levels map to encoder levels, whether
 * frames round-trip, what a frame states about its size, how errors read, and how compression
 * contexts are pooled. The tests that compress as a stream share one sequence: resetStream,
 * compressStream with Continue for the data, then Finish repeated until it returns true. The calls
 * advance the input and output ranges, so the bytes written are the buffer size less what remains
 * of dst. The pool tests also touch process-wide counters and settings, and therefore compare
 * differences or put settings back.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "drosk/compression/Brisk.h"
#include "drosk/compression/CodecFactory.h"
#include "drosk/system/ThreadId.h"

namespace drosk::compression {
namespace {

// Returns what() of an E thrown by f. Without a throw the fixed text comes back and fails the
// comparison readably; an exception of another type passes through to the test framework.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no exception)";
}

// Builds exactly n bytes of repetitive text, cutting the last phrase short if need be. It is the
// same on each call, so frames made from it can be compared byte for byte.
std::string sample(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "brisk frame " + std::to_string(i % 97) + " ";
  s.resize(n);
  return s;
}

// The reference cast throws std::bad_cast for a codec of another class, instead of giving a null
// to check. The result refers to the object c owns and is valid while that object lives.
const BriskFramedCodec& framed(const std::unique_ptr<Codec>& c) { return dynamic_cast<const BriskFramedCodec&>(*c); }

TEST(BriskCodec, LevelsTypesAndTheirErrors) {
  struct Case {
    CodecType type;
    int level;
    int briskLevel;
    CodecType result;
  };
  // BriskFast levels reach the encoder negated, so 7 becomes -7, and its default and best both
  // mean -1. For Brisk the named best is 19, though 22 is accepted when asked for by number.
  const Case cases[] = {
      {CodecType::Brisk, kDefaultLevel, 1, CodecType::Brisk},
      {CodecType::Brisk, kFastestLevel, 1, CodecType::Brisk},
      {CodecType::Brisk, kBestLevel, 19, CodecType::Brisk},
      {CodecType::Brisk, 22, 22, CodecType::Brisk},
      {CodecType::Brisk, 5, 5, CodecType::Brisk},
      {CodecType::BriskFast, 7, -7, CodecType::BriskFast},
      {CodecType::BriskFast, kFastestLevel, -5, CodecType::BriskFast},
      {CodecType::BriskFast, kDefaultLevel, -1, CodecType::BriskFast},
      {CodecType::BriskFast, kBestLevel, -1, CodecType::BriskFast},
  };
  for (const auto& c : cases) {
    const auto codec = getCodec(c.type, c.level);
    EXPECT_EQ(framed(codec).level(), c.briskLevel) << c.level;
    EXPECT_EQ(codec->type(), c.result) << c.level;
  }
  for (int bad : {0, 23, -4})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { getCodec(CodecType::Brisk, bad); }),
              "BRISK: invalid level: " + std::to_string(bad));
  for (int bad : {0, -4})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { getStreamCodec(CodecType::BriskFast, bad); }),
              "BRISK: invalid level: " + std::to_string(bad));
  // The options form takes level 0, which the factory by type refuses above, and reports it as
  // BriskFast.
  EXPECT_EQ(brisk::getCodec(brisk::Options(0))->type(), CodecType::BriskFast);
  brisk::Options options(3);
  options.set(::brisk::BRISK_cParameter::compression_level, 9);
  EXPECT_EQ(options.level, 9);
  EXPECT_EQ(brisk::getCodec(std::move(options))->type(), CodecType::Brisk);
}

TEST(BriskCodec, RoundTripsAndRecognisesItsFrames) {
  const std::string data = sample(300000);
  for (int level : {1, 3, 19}) {
    const auto codec = getCodec(CodecType::Brisk, level);
    const std::string packed = codec->compress(data);
    EXPECT_LT(packed.size(), data.size() / 4) << level;
    EXPECT_EQ(codec->uncompress(packed), data) << level;
    EXPECT_EQ(codec->uncompress(packed, data.size()), data) << level;
    const IoChunk chain = IoChunk::wrapBufferAsValue(packed.data(), packed.size());
    EXPECT_TRUE(codec->canUncompress(&chain));
  }
  const auto fast = getCodec(CodecType::BriskFast, 3);
  EXPECT_EQ(fast->uncompress(fast->compress(data)), data);
  EXPECT_EQ(fast->validPrefixes(), (std::vector<std::string>{std::string("\x28\xB5\x2F\xFD", 4)}));
  // Matches the frame prefix in three bytes and differs in the fourth, so a shorter comparison
  // would wrongly accept it.
  const std::string other = "\x28\xB5\x2F\xFE rest";
  const IoChunk notOurs = IoChunk::wrapBufferAsValue(other.data(), other.size());
  EXPECT_FALSE(fast->canUncompress(&notOurs));
  // An empty input is an empty output both ways.
  EXPECT_EQ(fast->uncompress(fast->compress(std::string())), "");
}

TEST(BriskCodec, PledgedSizeIsTheFramesContentSize) {
  const std::string data = sample(5000);
  const auto run = [&](std::optional<std::uint64_t> expected) {
    auto codec = getStreamCodec(CodecType::Brisk, 1);
    codec->resetStream(expected);
    // Room for the largest possible frame means the loop below cannot stall for lack of output
    // space.
    std::string out(codec->maxCompressedLength(data.size()), '\0');
    ByteRange in(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    MutableByteRange dst(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    // The data goes in before the end is asked for, so only a pledge can
    // tell the encoder its size.
    EXPECT_FALSE(codec->compressStream(in, dst, StreamCodec::FlushOp::Continue));
    EXPECT_TRUE(in.empty());
    while (!codec->compressStream(in, dst, StreamCodec::FlushOp::Finish)) {
    }
    out.resize(out.size() - dst.size());
    EXPECT_EQ(getCodec(CodecType::Brisk, 1)->uncompress(out), data);
    return ::brisk::BRISK_declaredContentSize(out.data(), out.size());
  };
  EXPECT_EQ(run(data.size()), data.size());
  EXPECT_EQ(run(std::nullopt), ::brisk::content_size_unknown);
}

// A frame that states its content size refuses a caller's length that
// differs, in the length query and in uncompress; one that states none
// takes the caller's.
TEST(BriskCodec, StatedSizeAgainstTheCallersLength) {
  const std::string data = sample(3000);
  const auto codec = getCodec(CodecType::Brisk, 1);
  const std::string frame = codec->compress(data);
  auto chain = IoChunk::copyBuffer(frame);
  EXPECT_EQ(codec->getUncompressedLength(chain.get(), std::nullopt), std::optional<std::uint64_t>(3000));
  EXPECT_EQ(codec->getUncompressedLength(chain.get(), 3000), std::optional<std::uint64_t>(3000));
  // 0 is among the refused values: it claims an empty output, while an unknown length is passed as
  // nullopt.
  for (const std::uint64_t wrong : {std::uint64_t{2999}, std::uint64_t{3001}, std::uint64_t{0}}) {
    EXPECT_EQ(messageOf<std::runtime_error>([&] { codec->getUncompressedLength(chain.get(), wrong); }),
              "BRISK: invalid uncompressed length")
        << wrong;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { codec->uncompress(chain.get(), wrong); }),
              "BRISK: invalid uncompressed length")
        << wrong;
  }
  EXPECT_EQ(codec->uncompress(frame, 3000), data);
}

// A finished stream gives its contexts back; the next stream on the same
// codec takes fresh ones and makes the same, independent frame.
TEST(BriskCodec, SecondStreamAfterFinishIsIndependent) {
  const std::string data = sample(20000);
  auto codec = getStreamCodec(CodecType::Brisk, 2);
  std::string frames[2];
  for (auto& frame : frames) {
    codec->resetStream();
    frame.assign(codec->maxCompressedLength(data.size()), '\0');
    ByteRange in(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    MutableByteRange dst(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
    ASSERT_FALSE(codec->compressStream(in, dst, StreamCodec::FlushOp::Continue));
    while (!codec->compressStream(in, dst, StreamCodec::FlushOp::Finish)) {
    }
    frame.resize(frame.size() - dst.size());
  }
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_EQ(getCodec(CodecType::Brisk, 2)->uncompress(frames[1]), data);
}

TEST(BriskCodec, UncompressStreamEndsWithTheFirstOfTwoFrames) {
  const auto codec = getCodec(CodecType::Brisk, 1);
  const std::string a = sample(1000), b = "second " + sample(700);
  const std::string both = codec->compress(a) + codec->compress(b);
  auto stream = getStreamCodec(CodecType::Brisk, 1);
  stream->resetStream();
  // 4000 bytes would hold both texts, 1000 and 707 long, so a full output cannot be what stops the
  // stream after the first.
  std::string out(4000, '\0');
  ByteRange in(reinterpret_cast<const std::uint8_t*>(both.data()), both.size());
  MutableByteRange dst(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  // True marks the end of a frame, not of the input; in is left at the first byte of the second
  // frame.
  EXPECT_TRUE(stream->uncompressStream(in, dst));
  out.resize(out.size() - dst.size());
  EXPECT_EQ(out, a);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), in.size()), codec->compress(b));
}

TEST(BriskCodec, DecoderErrorsNameTheirCause) {
  const auto codec = getCodec(CodecType::Brisk, 1);
  std::string packed = codec->compress(sample(4000));
  // The damage sits in the middle and leaves the frame's first bytes intact, so the failure comes
  // from decoding and not from recognising the format.
  packed[packed.size() / 2] ^= 0x5A;
  packed[packed.size() / 2 + 1] ^= 0x33;
  const std::string message = messageOf<std::runtime_error>([&] { codec->uncompress(packed); });
  EXPECT_EQ(message.rfind("BRISK returned an error: ", 0), 0u) << message;
  // The codec is usable again for the next payload.
  EXPECT_EQ(codec->uncompress(codec->compress("again")), "again");
}

// The process pools hand a returned context to the next taker on the same
// processor, reset: a codec with other parameters gets the frame it would
// get from a fresh context.
TEST(BriskContextPools, ReuseIsCleanAndCreatesNothing) {
  const std::string data = sample(50000);
  const std::string fresh = getCodec(CodecType::Brisk, 1)->compress(data);
  {
    auto heavy = getCodec(CodecType::Brisk, 19);
    brisk::Options checked(19);
    checked.set(::brisk::BRISK_cParameter::checksum_flag, 1);
    // Unequal frames show that the checksum setting reached the encoder, so a missing reset could
    // carry such parameters over into the frames compared below.
    EXPECT_NE(brisk::getCodec(std::move(checked))->compress(data), heavy->compress(data));
  }
  // The counter covers the whole process and earlier tests may have raised it, so the difference
  // is what counts.
  const auto before = contexts::get_brisk_compressor_created_count();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(getCodec(CodecType::Brisk, 1)->compress(data), fresh);
  // Threads move between processors, so a few more may be made, never one
  // per codec.
  EXPECT_LE(contexts::get_brisk_compressor_created_count() - before, 2u);

  auto d = contexts::getBRISK_Decompressor();
  EXPECT_NE(d.get(), nullptr);
  EXPECT_GE(contexts::get_brisk_decompressor_created_count(), 1u);
  EXPECT_EQ(contexts::getNULL_BRISK_Compressor().get(), nullptr);
}

// Cold, a pool creates its first context; warm, a context given back is
// the one the next taker on the same processor gets.
TEST(BriskContextPools, ColdThenWarm) {
  // Pinning lasts beyond the test body, so the old mask is kept and put back at the end for the
  // tests that follow.
  cpu_set_t previous;
  ASSERT_EQ(sched_getaffinity(0, sizeof previous, &previous), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // stay on one stripe
  {
    contexts::BRISK_decompressor_pool_singleton pool(8);
    // Kept as a bare address for comparison; it is not dereferenced after the context has gone
    // back.
    const void* first = nullptr;
    {
      auto ctx = pool.get();
      first = ctx.get();
    }  // given back here
    EXPECT_EQ(pool.shared().created(), 1u);
    for (int i = 0; i < 5; ++i) {
      auto ctx = pool.get();
      EXPECT_EQ(static_cast<const void*>(ctx.get()), first);
    }
    EXPECT_EQ(pool.shared().created(), 1u);
  }
  sched_setaffinity(0, sizeof previous, &previous);
}

TEST(BriskContextPools, MultiplierResizesThePoolAtTheFirstReuse) {
  contexts::set_brisk_compressor_pool_stripes_cpu_multiplier(0.5);
  {
    contexts::BRISK_compressor_pool_singleton pool(8);
    auto a = pool.get();
    auto b = pool.get();
    a.reset();  // into the processor's slot
    b.reset();  // takes the slot; the first goes to the shared stack
    // Both contexts so far were created, not reused from the shared stack, so the multiplier has
    // not been applied yet.
    EXPECT_EQ(pool.size(), 8u);
    auto c = pool.get();  // from the slot
    auto e = pool.get();  // the first reuse from the shared stack
    // Half the processors, rounded up and capped at 256: 7 processors give (7 + 1) / 2 = 4.
    const std::size_t expected = std::min<std::size_t>((available_concurrency() + 1) / 2, 256);
    EXPECT_EQ(pool.size(), expected);
    EXPECT_EQ(pool.shared().created(), 2u);
  }
  contexts::set_brisk_compressor_pool_stripes_cpu_multiplier(100.0);
  {
    contexts::BRISK_compressor_pool_singleton pool(8);
    auto a = pool.get();
    auto b = pool.get();
    a.reset();
    b.reset();
    auto c = pool.get();
    auto e = pool.get();
    EXPECT_EQ(pool.size(), 256u);
  }
  // The multiplier is process-wide, so a value left here would carry over to pools used by later
  // tests.
  contexts::set_brisk_compressor_pool_stripes_cpu_multiplier(0.0);
}

}  // namespace
}  // namespace drosk::compression
