// Standard base64 (RFC 4648 alphabet) for binaries in JSON text and for
// header values the transport carries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <drosk/io/IoChunk.h>

namespace tarn::protocol {

// The 6-bit value of each alphabet character, 0xFF for every other byte.
extern const std::array<std::uint8_t, 256> kBase64DecodeTable;

// Encodes 1 to 3 bytes into len + 1 characters, without padding.
void base64_encode(const std::uint8_t* in, std::size_t len, char* out) noexcept;
// Decodes 2 to 4 alphabet characters in place into len - 1 bytes. Throws the
// invalid-data protocol error on a character outside the alphabet.
void base64_decode(std::uint8_t* buf, std::size_t len);

// Padded standard base64.
std::string base64Encode(std::string_view bytes);
// Trailing '=' are dropped; what is left must be alphabet characters in
// groups of 4 with a final group of 2 or 3. A character outside the alphabet
// or a lone final character throws the invalid-data protocol error (instead
// of decoding to garbage or silently losing data).
std::unique_ptr<drosk::IoChunk> base64Decode(std::string_view text);

}  // namespace tarn::protocol
