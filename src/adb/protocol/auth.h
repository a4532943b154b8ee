// The RSA key pair that identifies this host to devices over a direct
// connection, and the public-key text a device shows and stores.
//
// A device sends a 20-byte token; the host signs it (PKCS#1 v1.5, the token
// taken as a SHA-1 digest) with its private key. A device that does not
// know the key asks again; the host then offers its public key, which the
// user accepts on the device. The public key travels as base64 of the
// device's RSA public key structure (little-endian: the modulus size in
// 32-bit words, -1/n[0] mod 2^32, the modulus, R^2 mod n with R = 2^2048,
// the exponent), followed by a blank and "user@host".
//
// Keys are 2048-bit RSA with exponent 65537. Neither key is ever logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "adb/protocol/error.h"

// OpenSSL's key type, kept out of this header.
typedef struct evp_pkey_st EVP_PKEY;

namespace qlix_lib::adb::protocol {

// Size of the encoded public key structure (64-word modulus).
inline constexpr size_t kAdbPublicKeySize = 524;

// A public key as read back from its text form.
struct AdbPublicKey {
  std::string modulus;  // big-endian, 256 bytes
  std::uint32_t exponent = 0;
  std::string comment;  // "user@host" (may be empty)
};

// The text form: base64 of the structure, then " " and `comment` when it is
// not empty. `modulus` is big-endian and must be 2048 bits.
[[nodiscard]] Result<std::string> encode_adb_public_key(std::string_view modulus, std::uint32_t exponent,
                                                        std::string_view comment);
// Reads the text form (a trailing NUL or line feed is allowed). Fails with
// `Key` on bad base64, a wrong size or word count, or -1/n[0] and R^2 mod n
// that do not match the modulus.
[[nodiscard]] Result<AdbPublicKey> decode_adb_public_key(std::string_view text);

class AdbKey {
 public:
  // File names inside the key folder.
  static constexpr const char* kPrivateFile = "adbkey";
  static constexpr const char* kPublicFile = "adbkey.pub";

  // Reads the key pair from `dir`, creating the folder (0700) and a new pair
  // (each file 0600) when there is none. An existing folder or private key
  // file with wider permissions is narrowed. A private key that cannot be
  // read fails with `Key` and is left as it is. Two processes creating keys
  // at once end up with the same pair.
  [[nodiscard]] static Result<AdbKey> load_or_create(const std::filesystem::path& dir);
  // A fresh pair in memory (tests, one-off connections).
  [[nodiscard]] static Result<AdbKey> generate(std::string comment);

  // The signature of a 20-byte token.
  [[nodiscard]] Result<std::string> sign_token(std::string_view token) const;
  // The public key's text form ("BASE64 user@host"), without a NUL.
  const std::string& public_key_text() const { return public_text_; }
  // The modulus, big-endian.
  const std::string& modulus() const { return modulus_; }

 private:
  AdbKey(std::shared_ptr<EVP_PKEY> key, std::string modulus, std::string public_text)
      : key_(std::move(key)), modulus_(std::move(modulus)), public_text_(std::move(public_text)) {}
  [[nodiscard]] static Result<AdbKey> from_pkey(std::shared_ptr<EVP_PKEY> key, std::string comment);

  std::shared_ptr<EVP_PKEY> key_;
  std::string modulus_;
  std::string public_text_;
};

// "user@host" of this process, as devices show it.
std::string default_key_comment();

}  // namespace qlix_lib::adb::protocol
