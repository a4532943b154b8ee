/*
 * Converts between bytes and base64 text in groups of three bytes and four characters. The group
 * functions work without padding, and the whole-string functions loop over them: encoding leaves
 * '=' in the unused places, decoding strips it first. Bad input to decoding is reported by an
 * RpcProtocolError with INVALID_DATA.
 */
#include <tarn/protocol/Base64Codec.h>

#include <cstring>

#include <tarn/protocol/RpcProtocolError.h>

namespace tarn::protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63, while bytes outside the alphabet keep 0xFF,
// which no six-bit value can equal.
constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 64; ++i) t[std::uint8_t(kAlphabet[i])] = std::uint8_t(i);
  return t;
}

}  // namespace

const std::array<std::uint8_t, 256> kBase64DecodeTable = makeTable();

// Takes 1 to 3 bytes, since in[0] is read unconditionally, and writes len + 1 characters with no
// '='. The single byte 'M' gives "TQ".
void base64_encode(const std::uint8_t* in, std::size_t len, char* out) noexcept {
  const std::uint32_t b0 = in[0], b1 = len > 1 ? in[1] : 0, b2 = len > 2 ? in[2] : 0;
  const std::uint32_t w = b0 << 16 | b1 << 8 | b2;
  out[0] = kAlphabet[w >> 18 & 63];
  out[1] = kAlphabet[w >> 12 & 63];
  if (len > 1) out[2] = kAlphabet[w >> 6 & 63];
  if (len > 2) out[3] = kAlphabet[w & 63];
}

// Decodes in place: the inputs are gathered in w before buf[0] is overwritten. From 2 to 4
// characters give len - 1 bytes; "TQ" gives back 'M', with the absent characters counted as zero.
void base64_decode(std::uint8_t* buf, std::size_t len) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint8_t v = 0;
    if (i < len) {
      v = kBase64DecodeTable[buf[i]];
      if (v == 0xFF) throw RpcProtocolError(RpcProtocolError::INVALID_DATA, "invalid base64 character");
    }
    w = w << 6 | v;
  }
  buf[0] = std::uint8_t(w >> 16);
  if (len > 2) buf[1] = std::uint8_t(w >> 8);
  if (len > 3) buf[2] = std::uint8_t(w);
}

// The string starts out filled with '=', so the places a short last group leaves unwritten are
// already the padding.
std::string base64Encode(std::string_view bytes) {
  std::string out(((bytes.size() + 2) / 3) * 4, '=');
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3, o += 4)
    base64_encode(p + i, std::min<std::size_t>(3, bytes.size() - i), out.data() + o);
  return out;
}

std::unique_ptr<drosk::IoChunk> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character carries six bits, too few for a byte, so a remainder of one cannot be decoded.
  if (text.size() % 4 == 1)
    throw RpcProtocolError(RpcProtocolError::INVALID_DATA, "truncated base64 text: a lone final character");
  // Rounding down is exact here: 6 characters need 4 bytes, a full group of three and one more.
  auto out = drosk::IoChunk::create(text.size() * 3 / 4);
  std::uint8_t* dst = out->writableData();
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t len = std::min<std::size_t>(4, text.size() - i);
    std::uint8_t group[4];
    std::memcpy(group, text.data() + i, len);
    base64_decode(group, len);
    std::memcpy(dst + n, group, len - 1);
    n += len - 1;
  }
  out->append(n);
  return out;
}

}  // namespace tarn::protocol
