/*
 * Checks payload compression and checksums against fixed tables, against Python's zlib, crc32c and
 * xxhash modules, and by packing and unpacking the same bytes. Many inputs are chains cut by
 * chainOf, so a function that looks at the first buffer alone gives a wrong result. runPython
 * hands bytes to a separate interpreter, which keeps the reference results independent of the C++
 * code. The decompression cap outlives a single call, so the test that lowers it also puts it
 * back.
 */
#include <tarn/rivet/payload/PayloadCodec.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <drosk/compression/CodecFactory.h>
#include <gtest/gtest.h>

#include <tarn/RpcAppError.h>

namespace tarn::rivet {
namespace {

namespace ca = compression_algorithm;

// Runs a Python program over `input` (given on stdin) and returns its output.
std::string runPython(const std::string& program, const std::string& input) {
  // The input goes through a temporary file because popen opens a pipe in one direction only, and
  // that direction is used to read the output.
  char path[] = "/tmp/tarn_payload_codec_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << input;
  // The program sits between single quotes for the shell, so it must not contain a single quote
  // itself.
  const std::string cmd = std::string(QLIX_PYTHON) + " -c '" + program + "' < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  std::remove(path);
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes split into a chain at the given cut points (empty pieces kept).
std::unique_ptr<drosk::IoChunk> chainOf(const std::string& bytes, std::vector<std::size_t> cuts) {
  // The total size is the last cut, so the loop runs at least once and the result is never null,
  // even for no bytes and no cuts. Cuts must ascend and stay within the bytes, since cut - from is
  // unsigned. "123456789" with a cut at 4 gives "1234" and "56789".
  cuts.push_back(bytes.size());
  std::unique_ptr<drosk::IoChunk> head;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    auto piece = drosk::IoChunk::copyBuffer(bytes.data() + from, cut - from);
    if (head) head->appendToChain(std::move(piece));
    else head = std::move(piece);
    from = cut;
  }
  return head;
}

// The Less and More forms keep the type of the plain algorithm and differ in level, except
// kBriskLess, which moves to type 12 at level 7. An unknown number must throw and be named in the
// message.
TEST(PayloadCodecTest, CodecTypesAndLevels) {
  const struct {
    std::int32_t algorithm, type, level;
  } rows[] = {
      {ca::kNone, 1, -2},       {ca::kCustom, 1, -2},   {ca::kZlib, 4, -2},     {ca::kBrisk, 8, -2},
      {ca::kLz4, 5, -2},        {ca::kZlibLess, 4, -1}, {ca::kBriskLess, 12, 7}, {ca::kLz4Less, 5, -1},
      {ca::kZlibMore, 4, -3},   {ca::kBriskMore, 8, -3}, {ca::kLz4More, 5, -3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(codecTypeAndLevel(r.algorithm), std::make_pair(r.type, r.level)) << r.algorithm;
  }
  for (std::int32_t bad : {4, 999, 100003, -1}) {
    try {
      codecTypeAndLevel(bad);
      ADD_FAILURE() << bad;
    } catch (const RpcAppError& e) {
      EXPECT_EQ(e.getType(), RpcAppError::PROTOCOL_ERROR);
      EXPECT_EQ(std::string(e.what()), "Unknown CompressionAlgorithm enum value: " + std::to_string(bad));
    }
  }
}

// Data is compressed when its size is positive and strictly above the limit, with an unset limit
// acting like zero. So 100 bytes at limit 100 stay plain and 101 do not, while a size of -3 stays
// plain at limit -10 although it is larger.
TEST(PayloadCodecTest, OneCompressionThresholdRule) {
  const struct {
    std::int64_t size;
    std::optional<std::int64_t> limit;
    bool compress;
  } rows[] = {
      {100, 100, false}, {101, 100, true},  {1, std::nullopt, true}, {0, std::nullopt, false},
      {0, -5, false},    {5, -5, true},     {-3, std::nullopt, false}, {-3, -10, false},
      {0, 0, false},     {1, 0, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shouldCompress(r.size, r.limit), r.compress)
        << r.size << " / " << (r.limit ? std::to_string(*r.limit) : "unset");
  }
  EXPECT_FALSE(compressesData(ca::kNone));
  EXPECT_FALSE(compressesData(ca::kCustom));
  EXPECT_TRUE(compressesData(ca::kZlib));
}

TEST(PayloadCodecTest, ZlibPayloadsMatchPythonBothWays) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "heartbeat " + std::to_string(i % 37) + ";";
  for (std::int32_t algorithm : {ca::kZlib, ca::kZlibLess, ca::kZlibMore}) {
    SCOPED_TRACE(algorithm);
    // Cuts at 3, 500 and 500 give pieces of 3 and 497 bytes, an empty one, and the rest, so the
    // compressor has to step over an empty buffer inside the chain.
    auto packed = compressBuffer(chainOf(text, {3, 500, 500}), algorithm);
    const std::string compressed = packed->to<std::string>();
    EXPECT_LT(compressed.size(), text.size());
    EXPECT_EQ(runPython("import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))",
                        compressed),
              text);
  }
  const std::string fromPython =
      runPython("import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))", text);
  EXPECT_EQ(uncompressBuffer(drosk::IoChunk::copyBuffer(fromPython), ca::kZlib)->to<std::string>(), text);
}

TEST(PayloadCodecTest, EveryAvailableAlgorithmRoundTrips) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += char('a' + i % 7);
  // kLz4 is left out: its codec type is not supported here, as the failure test below expects.
  for (std::int32_t algorithm :
       {ca::kNone, ca::kCustom, ca::kZlib, ca::kZlibLess, ca::kZlibMore, ca::kBrisk, ca::kBriskLess, ca::kBriskMore}) {
    SCOPED_TRACE(algorithm);
    auto packed = compressBuffer(chainOf(text, {1000}), algorithm);
    EXPECT_EQ(uncompressBuffer(std::move(packed), algorithm)->to<std::string>(), text);
  }
}

void expectDecompressionFailure(std::unique_ptr<drosk::IoChunk> data, std::int32_t algorithm,
                                const std::string& reason) {
  try {
    uncompressBuffer(std::move(data), algorithm);
    ADD_FAILURE() << "no error";
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::INVALID_TRANSFORM);
    EXPECT_EQ(std::string(e.what()), "decompression failure: " + reason);
  }
}

TEST(PayloadCodecTest, DecompressionFailuresAreTypeEight) {
  expectDecompressionFailure(drosk::IoChunk::copyBuffer("abc"), ca::kLz4, "Compression type 5 not supported");
  const std::string garbage = "not zlib data at all";
  // The expected reason comes from the codec itself, so the test does not depend on the library's
  // wording.
  std::string codecReason;
  try {
    drosk::compression::getCodec(drosk::compression::CodecType::Zlib)->uncompress(garbage);
  } catch (const std::exception& e) {
    codecReason = e.what();
  }
  ASSERT_FALSE(codecReason.empty());
  expectDecompressionFailure(drosk::IoChunk::copyBuffer(garbage), ca::kZlib, codecReason);
}

TEST(PayloadCodecTest, DecompressionIsCapped) {
  const std::string zeros(3 << 20, '\0');
  auto packed = compressBuffer(drosk::IoChunk::copyBuffer(zeros), ca::kZlib);
  // Kept as a string because uncompressBuffer takes ownership of its input, and two calls need the
  // same bytes.
  const std::string compressed = packed->to<std::string>();
  EXPECT_EQ(maxUncompressedPayloadBytes(), std::uint64_t(64) << 20);
  setMaxUncompressedPayloadBytes(1 << 20);
  try {
    uncompressBuffer(drosk::IoChunk::copyBuffer(compressed), ca::kZlib);
    ADD_FAILURE() << "a 3 MiB payload passed a 1 MiB cap";
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::INVALID_TRANSFORM);
    EXPECT_EQ(std::string(e.what()).rfind("decompression failure: ", 0), 0u) << e.what();
  }
  // Restores the 64 MiB checked above; otherwise later tests in this process would run under the 1
  // MiB cap.
  setMaxUncompressedPayloadBytes(std::uint64_t(64) << 20);
  EXPECT_EQ(uncompressBuffer(drosk::IoChunk::copyBuffer(compressed), ca::kZlib)->computeChainDataLength(),
            zeros.size());
}

TEST(PayloadCodecTest, ChecksumsOfEmptyChains) {
  const std::int64_t salt = std::int64_t(0x123456789abcdef0ULL);
  auto empty = chainOf("", {0, 0});
  // No bytes at all gives the salt back in all 64 bits; a single byte is enough to bring the
  // result down to 32 bits, as the next check shows.
  EXPECT_EQ(detail::CRC32Logic::crc32c(*empty, salt), std::uint64_t(salt));
  EXPECT_EQ(detail::CRC32Logic::crc32c(*chainOf("x", {}), salt) >> 32, 0u);
  // The published check value: register started from all ones, inverted.
  EXPECT_EQ(~std::uint32_t(detail::CRC32Logic::crc32c(*chainOf("123456789", {4}), 0xFFFFFFFF)), 0xE3069283u);
}

// Random data split anywhere, against python3-crc32c and python3-xxhash.
TEST(PayloadCodecTest, ChecksumsMatchPythonOverSplitChains) {
  std::mt19937_64 rng(7);
  std::ostringstream input;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mine;
  for (int c = 0; c < 40; ++c) {
    std::string bytes(rng() % 3000, '\0');
    for (char& b : bytes) b = char(rng());
    std::vector<std::size_t> cuts;
    for (std::size_t k = rng() % 6; k > 0; --k) cuts.push_back(bytes.empty() ? 0 : rng() % (bytes.size() + 1));
    // chainOf needs ascending cuts; repeated ones are welcome, as they make empty pieces.
    std::sort(cuts.begin(), cuts.end());
    const std::int64_t salt = std::int64_t(rng());
    auto chain = chainOf(bytes, cuts);
    mine.emplace_back(detail::CRC32Logic::crc32c(*chain, salt), detail::XXH3Logic::xxh3(*chain, salt));
    // Empty data leaves nothing before the space, which the Python side reads as an empty hex
    // string; it then prints the salt itself as the CRC.
    input << hex(bytes) << " " << std::uint64_t(salt) << "\n";
  }
  // python3-crc32c continues a finished CRC: crc32c(d, v) is the
  // register run from ~v, inverted; so the raw register from s is
  // ~crc32c(d, ~s).
  const std::string out = runPython(
      "import sys, crc32c, xxhash\n"
      "for line in sys.stdin:\n"
      "  h, s = line.split(\" \") if \" \" in line else (\"\", line)\n"
      "  d = bytes.fromhex(h); s = int(s)\n"
      "  raw = (~crc32c.crc32c(d, (~s) & 0xffffffff)) & 0xffffffff\n"
      "  crc = s if not d else raw\n"
      "  print(crc, xxhash.xxh3_64_intdigest(d, seed=s))\n",
      input.str());
  std::istringstream lines(out);
  for (const auto& [crc, xxh] : mine) {
    std::uint64_t pyCrc = 0, pyXxh = 0;
    ASSERT_TRUE(lines >> pyCrc >> pyXxh);
    EXPECT_EQ(crc, pyCrc);
    EXPECT_EQ(xxh, pyXxh);
  }
}

}  // namespace
}  // namespace tarn::rivet
