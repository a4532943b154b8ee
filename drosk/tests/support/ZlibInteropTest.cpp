// Interop of the zlib codec with other deflate implementations: Python's
// zlib and gzip modules and the gzip program, both ways, in every wrapping.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "drosk/compression/CodecFactory.h"
#include "drosk/compression/Zlib.h"

namespace drosk::compression {
namespace {

using Format = zlib::Options::Format;

// Gives each test its own folder, through which run() trades data with outside commands as the
// files "in" and "out". python() feeds its command from input_, so a test must set input_ before
// calling it.
class ZlibInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drosk-zlib-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const char* name) const { return dir_ + "/" + name; }
  static void write(const std::string& p, const std::string& data) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before a command opens it.
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs a fixed command over in -> out in the private folder.
  std::string run(const std::string& command, const std::string& input) {
    write(path("in"), input);
    // The status is zero only if both the cd and the command succeed. A failure is recorded
    // without stopping the test, and run() still returns what "out" holds.
    const int rc = std::system(("cd '" + dir_ + "' && " + command + " < in > out").c_str());
    EXPECT_EQ(rc, 0) << command;
    return read(path("out"));
  }
  // The expression stands inside the shell's single quotes, so it must contain none itself. It
  // sees the input as the bytes object d.
  std::string python(const std::string& expression) {
    return run("python3 -c 'import sys, zlib, gzip; d = sys.stdin.buffer.read(); sys.stdout.buffer.write(" +
                   expression + ")'",
               input_);
  }

  static std::string inputs(int which) {
    std::mt19937_64 rng(42);
    std::string s;
    switch (which) {
      case 0: return "";
      case 1: return "hello, hello, hello";
      case 2:
        for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i % 97) + " of a log\n";
        return s;
      default:  // past the 4 MiB pass size, half incompressible
        s.resize(std::size_t(5) << 20);
        // Odd positions get a random byte, even ones a value that changes every 4096 bytes: the
        // even positions from 8192 to 12286 hold 2. The cast keeps the low byte, so the value
        // wraps after 255.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? char(rng()) : char(i / 4096);
        return s;
    }
  }

  std::string dir_;
  std::string input_;
};

struct Wrapping {
  Format format;
  const char* compress;    // Python compressing d
  const char* decompress;  // Python decompressing d
};
// A negative window size tells zlib to write or expect bare deflate data with no header or
// checksum. The lambda keeps compress() and flush() in one expression, in that order, since
// flush() returns the tail of the stream.
const Wrapping kWrappings[] = {
    {Format::ZlibWrapper, "zlib.compress(d, 6)", "zlib.decompress(d)"},
    {Format::GzipWrapper, "gzip.compress(d, 6)", "gzip.decompress(d)"},
    {Format::RawDeflate, "(lambda c: c.compress(d) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, -15))",
     "zlib.decompress(d, -15)"},
};

TEST_F(ZlibInteropTest, BothWaysWithPython) {
  for (const auto& w : kWrappings) {
    for (int which = 0; which < 4; ++which) {
      const auto data = inputs(which);
      auto codec = zlib::getCodec({w.format, 15, 8, 0}, 6);
      codec->setUncompressedLimit(std::uint64_t(64) << 20);
      // input_ first carries the codec's output to Python, then the plain data for the opposite
      // direction.
      input_ = codec->compress(StringPiece(data));
      EXPECT_EQ(python(w.decompress), data) << int(w.format) << "/" << which;
      input_ = data;
      const auto theirs = python(w.compress);
      EXPECT_EQ(codec->uncompress(StringPiece(theirs)), data) << int(w.format) << "/" << which;
    }
  }
}

TEST_F(ZlibInteropTest, DetectWrapperReadsZlibAndGzip) {
  input_ = inputs(2);
  auto detect = zlib::getCodec({Format::DetectWrapper, 15, 8, 0});
  EXPECT_EQ(detect->type(), CodecType::Unlisted);
  EXPECT_EQ(detect->uncompress(StringPiece(python("zlib.compress(d)"))), input_);
  EXPECT_EQ(detect->uncompress(StringPiece(python("gzip.compress(d)"))), input_);
  // It writes the zlib wrapping.
  input_ = detect->compress(StringPiece(inputs(1)));
  // zlib.decompress without a window size rejects a gzip header, so this shows which wrapping was
  // written.
  EXPECT_EQ(python("zlib.decompress(d)"), inputs(1));
}

TEST_F(ZlibInteropTest, BothWaysWithTheGzipProgram) {
  auto codec = getCodec(CodecType::Gzip, kBestLevel);
  codec->setUncompressedLimit(std::uint64_t(64) << 20);
  for (int which = 1; which < 4; ++which) {
    const auto data = inputs(which);
    EXPECT_EQ(run("gzip -dc", codec->compress(StringPiece(data))), data);
    for (const char* level : {"-1", "-9"}) EXPECT_EQ(codec->uncompress(StringPiece(run(std::string("gzip -c ") + level, data))), data);
  }
}

TEST_F(ZlibInteropTest, SmallWindowsAndStrategies) {
  const auto data = inputs(2);
  input_ = data;
  for (int window : {9, 12, 15})
    for (int strategy = 0; strategy <= 4; ++strategy) {
      auto codec = zlib::getCodec({Format::RawDeflate, window, 1, strategy}, 9);
      input_ = codec->compress(StringPiece(data));
      // A decoder needs a window at least as large as the encoder's, so Python gets the same one:
      // 9 becomes -9, raw deflate with 512 bytes.
      EXPECT_EQ(python("zlib.decompress(d, -" + std::to_string(window) + ")"), data) << window << "/" << strategy;
      EXPECT_EQ(codec->uncompress(StringPiece(input_)), data);
    }
}

}  // namespace
}  // namespace drosk::compression
