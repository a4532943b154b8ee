// Compression with dictionaries loaded at the frame start: raw content and
// full dictionaries (entropy tables, repeat offsets, content) at every
// strategy, decoded by the decoder with the same dictionary; the id in the
// frame; corrupt headers refused; tiny dictionaries ignored.
#include <gtest/gtest.h>

#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress/block_entropy.h"
#include "compress_corpus.h"
#include "compress_lint.h"
#include "entropy/fse_encode.h"
#include "entropy/huffman_encode.h"

namespace {

using namespace brisk;
using namespace brisk::detail;
using Bytes = std::vector<std::uint8_t>;

// A full dictionary over `content`: a Huffman table of its bytes, flat
// tables for the three codes, the given repeat offsets.
Bytes full_dictionary(const Bytes& content, std::uint32_t id, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2) {
  // The first 8 bytes hold the magic number and the id; the rest is appended in a fixed order:
  // Huffman description, three code tables, three repeat offsets, content. No lengths or labels
  // are stored between the parts, so each one is found where the previous one ends, and the order
  // of the steps below is part of the format.
  Bytes d(8);
  store32(d.data(), 0xEC30A437);
  store32(d.data() + 4, id);
  std::uint32_t counts[256] = {};
  for (std::uint8_t b : content) ++counts[b];
  for (auto& c : counts) c += 1;  // every byte value gets a code
  HuffmanEncodingTable huf{};
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and would not
  // compile in a function that returns Bytes.
  EXPECT_FALSE(is_error(HUFFMAN_buildCTable(&huf, counts, 255, 11)));
  Bytes buf(1024);
  std::size_t n = HUFFMAN_writeCTable(buf.data(), buf.size(), &huf);
  EXPECT_FALSE(is_error(n));
  d.insert(d.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  for (const auto& [max_symbol, log] : {std::pair{31u, 8u}, std::pair{52u, 9u}, std::pair{35u, 9u}}) {
    std::uint32_t flat[64] = {};
    // Symbols 0 to 7 count 9 and the others 1, so no symbol up to max_symbol is absent from the
    // table. For max_symbol 31 the total is 32 + 64 = 96, which is then scaled to the 2^8 cells of
    // log 8.
    for (unsigned s = 0; s <= max_symbol; ++s) flat[s] = 1 + (s < 8 ? 8 : 0);
    std::size_t total = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) total += flat[s];
    std::int16_t norm[64] = {};
    EXPECT_FALSE(is_error(TANS_normalizeCount(norm, log, flat, total, max_symbol, false)));
    n = TANS_writeNCount(buf.data(), buf.size(), norm, max_symbol, log);
    EXPECT_FALSE(is_error(n));
    d.insert(d.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (std::uint32_t r : {r0, r1, r2}) {
    std::uint8_t b[4];
    store32(b, r);
    d.insert(d.end(), b, b + 4);
  }
  d.insert(d.end(), content.begin(), content.end());
  return d;
}

// Returns the call's result, a size or an error code. On success the frame is cut to that size; on
// an error it keeps the length of the bound, so a caller tests the result before it uses the
// frame.
std::size_t compress(const Bytes& src, const Bytes& dict, int level, Bytes* frame) {
  BRISK_Compressor* z = BRISK_createCompressor();
  frame->assign(BRISK_compressBound(src.size()), 0);
  const std::size_t n = BRISK_compress_usingDict(z, frame->data(), frame->size(), src.data(), src.size(),
                                                 dict.empty() ? nullptr : dict.data(), dict.size(), level);
  BRISK_freeCompressor(z);
  if (!BRISK_isError(n)) frame->resize(n);
  return n;
}

Bytes decompress(const Bytes& frame, const Bytes& dict, std::size_t expected) {
  BRISK_Decompressor* d = BRISK_createDecompressor();
  // One byte of spare room lets a frame that decodes to one byte too many show up as a longer
  // result.
  Bytes out(expected + 1);
  const std::size_t n = BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(),
                                                   dict.data(), dict.size());
  BRISK_freeDecompressor(d);
  // An error becomes a single byte, which differs from the inputs compared here (5000 bytes and
  // more), so the caller's comparison fails without a check of its own.
  if (BRISK_isError(n)) return Bytes{0xEE};
  out.resize(n);
  return out;
}

// Input made of pieces of the dictionary's content among new text.
Bytes input_like(const Bytes& content, std::size_t size, std::uint32_t seed) {
  Bytes out = brisk_test::text_like(size, seed);
  // Pieces overwrite the text in place, so the size does not change. The content must be longer
  // than 600 bytes, since content.size() - 600 is the modulus that keeps a piece inside it. With
  // size 5000 the pieces land at 0, 1500 and 3000; the second is read from content offset 7919
  // when the content has 40000 bytes.
  for (std::size_t at = 0, k = 0; at + 600 < size; at += 1500, ++k) {
    const std::size_t from = (k * 7919) % (content.size() - 600);
    std::copy(content.begin() + static_cast<std::ptrdiff_t>(from),
              content.begin() + static_cast<std::ptrdiff_t>(from + 600), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

TEST(CompressDictionaries, RawAndFullDictionariesRoundTripAtEveryStrategy) {
  const Bytes content = brisk_test::records_like(40000, 3);
  const Bytes full = full_dictionary(content, 0x1234567, 1, 4, 8);
  for (std::size_t size : {5000u, 70000u, 300000u}) {
    const Bytes src = input_like(content, size, 4);
    for (int level : {-3, 1, 2, 3, 5, 6, 8, 13, 16, 19}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes");
      Bytes plain;
      // The frame made without a dictionary is the size that the dictionary frames have to beat
      // below.
      ASSERT_FALSE(BRISK_isError(compress(src, {}, level, &plain)));
      for (const Bytes* dict : {&content, &full}) {
        Bytes frame;
        const std::size_t n = compress(src, *dict, level, &frame);
        ASSERT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
        EXPECT_EQ(decompress(frame, *dict, src.size()), src);
        // Raw content has no header and so no id to record; the frame then reports 0.
        EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), dict == &full ? 0x1234567u : 0u);
        // At 300000 bytes the input holds 200 pieces, 120000 bytes taken from a 40000-byte
        // content, so it repeats that content by itself and the gain from the dictionary is not
        // asserted.
        if (size <= 70000) {
          EXPECT_LT(frame.size(), plain.size()) << "the dictionary's content is referred to";
        }
      }
    }
  }
}

TEST(CompressDictionaries, ADictionaryDirectlyBeforeTheInputIsItsPrefix) {
  const Bytes content = brisk_test::text_like(30000, 7);
  Bytes mem = content;
  const Bytes src = input_like(content, 50000, 8);
  // The insertion may move the vector's storage, so the pointers into mem are taken only after it.
  // The dictionary then ends at the very address where the input begins, while the decoder below
  // gets the same content from a separate buffer.
  mem.insert(mem.end(), src.begin(), src.end());
  for (int level : {1, 4, 7, 19}) {
    SCOPED_TRACE(level);
    BRISK_Compressor* z = BRISK_createCompressor();
    Bytes frame(BRISK_compressBound(src.size()));
    const std::size_t n = BRISK_compress_usingDict(z, frame.data(), frame.size(), mem.data() + content.size(),
                                                   src.size(), mem.data(), content.size(), level);
    BRISK_freeCompressor(z);
    ASSERT_FALSE(BRISK_isError(n));
    frame.resize(n);
    EXPECT_EQ(decompress(frame, content, src.size()), src);
  }
}

TEST(CompressDictionaries, CorruptHeadersAreRefusedAndTinyDictionariesIgnored) {
  const Bytes content = brisk_test::text_like(20000, 9);
  const Bytes src = input_like(content, 30000, 10);
  Bytes frame;
  struct Case {
    const char* name;
    Bytes dict;
  };
  Bytes truncated = full_dictionary(content, 5, 1, 4, 8);
  // Keeps the magic number, the id and the 52 bytes after them.
  truncated.resize(60);
  // The offsets are chosen at their limits: 20001 is one more than the 20000 bytes of content, and
  // five bytes of content can serve offsets 1 and 4 but not 8.
  for (const Case& c : {Case{"repeat offset 0", full_dictionary(content, 5, 0, 4, 8)},
                        Case{"repeat offset past the content", full_dictionary(content, 5, 1, 20001, 8)},
                        Case{"content shorter than its offsets", full_dictionary(Bytes(5, 'a'), 5, 1, 4, 8)},
                        Case{"header cut short", truncated}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BRISK_getErrorCode(compress(src, c.dict, 3, &frame)), ErrorCode::dictionary_corrupted);
  }
  // Seven bytes are one short of the magic number and id. Compression still succeeds, and the
  // frame decodes below without a dictionary, so nothing in it refers to these bytes.
  const Bytes tiny = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_FALSE(BRISK_isError(compress(src, tiny, 3, &frame)));
  EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), 0u);
  Bytes back(src.size());
  EXPECT_EQ(BRISK_decompress(back.data(), back.size(), frame.data(), frame.size()), src.size());
}

}  // namespace

namespace {

// Compresses src as one frame by repeating the end directive until the step returns 0, which means
// that nothing is left to write. The positions in `in` and `out` carry over between steps, so each
// call resumes where the last one stopped. An error code is returned as it is, with the frame left
// uncut.
std::size_t stream_frame(BRISK_Compressor* z, const Bytes& src, Bytes* frame) {
  frame->assign(BRISK_compressBound(src.size()) + 64, 0);
  OutBuffer out{frame->data(), frame->size(), 0};
  InBuffer in{src.data(), src.size(), 0};
  std::size_t r = 0;
  do {
    r = BRISK_streamCompressStep(z, &out, &in, StreamDirective::end);
    if (BRISK_isError(r)) return r;
  } while (r != 0);
  frame->resize(out.pos);
  return out.pos;
}

// A loaded dictionary stays with the context from frame to frame, whereas a referenced prefix
// applies to the next frame only; both lifetimes are checked by writing two frames in a row.
TEST(CompressDictionaries, ContextDictionariesServeStreamsAndPrefixesOneFrame) {
  const Bytes content = brisk_test::text_like(30000, 21);
  const Bytes full = full_dictionary(content, 777, 1, 4, 8);
  const Bytes src = input_like(content, 60000, 22);
  for (const bool by_copy : {true, false}) {
    SCOPED_TRACE(by_copy);
    BRISK_Compressor* z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 5);
    // A separate copy, so that it can be overwritten while `full` stays intact for the decoder. In
    // the by-reference round it is left unchanged and outlives the context, which is freed at the
    // end of the loop body.
    Bytes dict = full;
    ASSERT_EQ(by_copy ? BRISK_Compressor_loadDictionary(z, dict.data(), dict.size())
                      : BRISK_Compressor_loadDictionary_byReference(z, dict.data(), dict.size()),
              0u);
    if (by_copy) std::fill(dict.begin(), dict.end(), 0);  // the context kept its own copy
    for (int frame_no = 0; frame_no < 2; ++frame_no) {
      Bytes frame;
      ASSERT_FALSE(BRISK_isError(stream_frame(z, src, &frame)));
      EXPECT_EQ(BRISK_getDictID_fromFrame(frame.data(), frame.size()), 777u);
      EXPECT_EQ(decompress(frame, full, src.size()), src);
    }
    // During a frame the setters refuse.
    Bytes scratch(64);
    // Feeding 100 bytes without the end directive leaves a frame open, which is the state in which
    // the prefix call has to fail.
    OutBuffer out{scratch.data(), scratch.size(), 0};
    InBuffer in{src.data(), 100, 0};
    ASSERT_FALSE(BRISK_isError(BRISK_streamCompressStep(z, &out, &in, StreamDirective::continue_frame)));
    EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_refPrefix(z, content.data(), content.size())),
              ErrorCode::wrong_stage);
    BRISK_freeCompressor(z);
  }

  BRISK_Compressor* z = BRISK_createCompressor();
  ASSERT_EQ(BRISK_Compressor_refPrefix(z, content.data(), content.size()), 0u);
  Bytes first;
  Bytes second;
  ASSERT_FALSE(BRISK_isError(stream_frame(z, src, &first)));
  ASSERT_FALSE(BRISK_isError(stream_frame(z, src, &second)));
  EXPECT_EQ(decompress(first, content, src.size()), src);
  Bytes back(src.size());
  EXPECT_EQ(BRISK_decompress(back.data(), back.size(), second.data(), second.size()), src.size())
      << "the prefix served one frame";
  // Both frames hold the same input, so the difference in size comes from the prefix, which
  // contains the pieces that input_like copied.
  EXPECT_LT(first.size(), second.size());
  BRISK_freeCompressor(z);

  // Words of 8 bytes give the static context aligned memory; the 1024 extra words add 8 KiB to the
  // estimate.
  std::vector<std::uint64_t> memory(BRISK_estimateCompressorSize(3) / 8 + 1024);
  BRISK_Compressor* fixed = BRISK_initStaticCompressor(memory.data(), memory.size() * 8);
  ASSERT_NE(fixed, nullptr);
  // Loading by copy needs memory for the copy, which a context in a fixed buffer cannot allocate.
  // The by-reference call needs none and succeeds. The context is not freed, as its storage
  // belongs to the vector.
  EXPECT_EQ(BRISK_getErrorCode(BRISK_Compressor_loadDictionary(fixed, content.data(), content.size())),
            ErrorCode::memory_allocation);
  EXPECT_EQ(BRISK_Compressor_loadDictionary_byReference(fixed, content.data(), content.size()), 0u);
}

}  // namespace
