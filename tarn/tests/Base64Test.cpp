// Padded base64 out, strict base64 in; random bytes checked against
// Python's base64 module run as an independent peer.
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include <tarn/protocol/Base64Codec.h>
#include <tarn/protocol/RpcProtocolError.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::base64Decode;
using protocol::base64Encode;

// The inputs cover each remainder modulo three: "f" needs two pad characters, "fo" one and "foo"
// none. The bytes ff ee start with the six-bit values 63 and 62, which pins '/' and '+' as the
// alphabet's last digits.
TEST(Base64, KnownTexts) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xee", "/+4="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text)->to<std::string>(), c.bytes);
    // Without padding, or with more of it, the bytes are the same.
    std::string bare = c.text;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    EXPECT_EQ(base64Decode(bare)->to<std::string>(), c.bytes);
    // Even the empty text is tried as "===" and must decode to nothing.
    EXPECT_EQ(base64Decode(bare + "===")->to<std::string>(), c.bytes);
  }
}

TEST(Base64, RejectsWhatIsNotBase64) {
  // "Zm9vY" and "A" leave one digit over, whose six bits cannot fill a byte. "Zg=a" has data after
  // padding, and '-' and '_' belong to the URL-safe alphabet.
  for (const char* text : {"Zm9v!", "Zm 9v", "Zg=a", "Zm9vY", "A", "Zm9v\n", "Zm9-", "Zm9_"}) {
    SCOPED_TRACE(text);
    try {
      base64Decode(text);
      ADD_FAILURE();
    } catch (const protocol::RpcProtocolError& e) {
      EXPECT_EQ(e.getType(), protocol::RpcProtocolError::INVALID_DATA);
    }
  }
}

TEST(Base64, AgreesWithPython) {
  // The fixed seed repeats the same inputs in every run.
  std::mt19937 rng(36);
  std::string lines;
  std::vector<std::string> inputs;
  for (int i = 0; i < 200; ++i) {
    std::string b(rng() % 70, '\0');
    for (auto& c : b) c = char(rng());
    inputs.push_back(b);
    lines += hexOf(b) + "\n";
  }
  char path[] = "/tmp/tarn_b64_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  close(fd);
  const std::string cmd = std::string(QLIX_PYTHON) +
                          " -c 'import base64,sys\nfor l in open(sys.argv[1]): "
                          "print(base64.b64encode(bytes.fromhex(l.strip())).decode())' " +
                          path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Inputs have at most 69 bytes, which makes 92 characters plus the newline, so each answer fits
  // in one read.
  char buf[256];
  for (const auto& b : inputs) {
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    std::string expected(buf);
    // Drops the newline that print adds. An empty input comes back as a bare newline and becomes
    // an empty string.
    expected.pop_back();
    EXPECT_EQ(base64Encode(b), expected);
    EXPECT_EQ(base64Decode(expected)->to<std::string>(), b);
  }
  pclose(p);
  unlink(path);
}

}  // namespace
}  // namespace tarn::testing
