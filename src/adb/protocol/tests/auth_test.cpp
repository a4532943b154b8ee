/*
 * Generates RSA keys, takes their public half through its text form and back, and checks token
 * signatures with OpenSSL directly. Damaged public keys must be refused with the Key kind. The
 * last two tests work on a key folder: permissions are narrowed, an existing private key is
 * reused, and one that cannot be parsed stays as it was.
 */
#include "adb/protocol/auth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>

#include "adb/protocol/tests/standin_support.h"
#include "adb/protocol/wire.h"

namespace qlix_lib::adb::protocol {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Checks a token signature with the public key read back from its text
// form, independently of the signing code.
bool verify(const AdbPublicKey& pub, std::string_view token, const std::string& signature) {
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(pub.modulus.data()),
                        static_cast<int>(pub.modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, pub.exponent);
  // The builder keeps pointers to n and e rather than copies, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fctx);
  EVP_PKEY_fromdata(fctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(vctx);
  EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
  // EVP_PKEY_verify takes a finished digest and does not hash its input. The token is thus treated
  // as a 20-byte SHA-1 value.
  EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha1());
  int ok = EVP_PKEY_verify(vctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(token.data()), token.size());
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  // A mismatch gives 0 and other errors can give a negative number, so only 1 counts; a plain
  // conversion to bool would turn an error into success.
  return ok == 1;
}

TEST(AdbProtocolAuth, PublicKeyRoundTripAndSignature) {
  auto key = AdbKey::generate("tester@box");
  ASSERT_TRUE(key) << key.error().message();
  const std::string& text = key->public_key_text();
  // Eleven characters: the separating blank and the ten of "tester@box".
  EXPECT_EQ(text.substr(text.size() - 11), " tester@box");
  auto blob = base64_decode(text.substr(0, text.find(' ')));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), kAdbPublicKeySize);
  // The blob starts with the modulus length in 32-bit words: 2048 / 32 = 64.
  EXPECT_EQ(read_u32le(blob->data()), 64u);

  // The added newline matches the form in which the public key file is stored; decoding has to
  // accept it.
  auto pub = decode_adb_public_key(text + "\n");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->modulus, key->modulus());
  EXPECT_EQ(pub->exponent, 65537u);
  EXPECT_EQ(pub->comment, "tester@box");
  EXPECT_EQ(*encode_adb_public_key(pub->modulus, pub->exponent, pub->comment), text);

  std::string token = testing::pattern_bytes(20);
  auto signature = key->sign_token(token);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(verify(*pub, token, *signature));
  // One flipped bit must break the signature, which also shows that verify can fail.
  token[0] ^= 1;
  EXPECT_FALSE(verify(*pub, token, *signature));
  EXPECT_EQ(key->sign_token("short").error().kind(), ProtocolError::Kind::Protocol);
}

TEST(AdbProtocolAuth, DamagedPublicKeysAreRefused) {
  auto key = AdbKey::generate("");
  ASSERT_TRUE(key);
  // The key has an empty comment, so the whole text is base64 and needs no cut at a blank as in
  // the round-trip test.
  std::string blob = *base64_decode(key->public_key_text());
  // Flips one bit in a copy, so each row has a single damaged byte. The word count fills bytes 0
  // to 3, n0inv 4 to 7 and the modulus 8 to 263, with r squared after it; 100 and 300 therefore
  // hit the last two. Byte 100 is outside the lowest modulus word, so n0inv still fits and r
  // squared does not.
  auto damaged = [&](size_t offset) {
    std::string b = blob;
    b[offset] ^= 0x10;
    return base64_encode(b);
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not base64", "!!!!"},     {"short", base64_encode(blob.substr(0, 520))},
      {"word count", damaged(0)}, {"n0inv", damaged(4)},
      {"modulus", damaged(100)},  {"r squared", damaged(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_adb_public_key(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Key);
  }
  // 128 bytes make a 1024-bit modulus, half the 256 bytes the format holds.
  EXPECT_FALSE(encode_adb_public_key(std::string(128, '\x01'), 65537, ""));
}

TEST(AdbProtocolAuth, KeyFilesArePrivateAndReused) {
  TempDir tmp;
  fs::path dir = tmp.path() / "keys";
  auto first = AdbKey::load_or_create(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / AdbKey::kPrivateFile), 0600u);
  EXPECT_EQ(mode_of(dir / AdbKey::kPublicFile), 0600u);
  std::string pub_file = testing::read_file(dir / AdbKey::kPublicFile);
  EXPECT_EQ(pub_file, first->public_key_text() + "\n");
  EXPECT_NE(testing::read_file(dir / AdbKey::kPrivateFile).find("PRIVATE KEY"), std::string::npos);
  // Nothing else (no temporary file) is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // Wider permissions are narrowed; the same key comes back.
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / AdbKey::kPrivateFile).c_str(), 0644);
  // With the public file gone, load_or_create has to write it again from the private key.
  fs::remove(dir / AdbKey::kPublicFile);
  auto again = AdbKey::load_or_create(dir);
  ASSERT_TRUE(again) << again.error().message();
  // An equal modulus shows that the key was read back and not generated anew.
  EXPECT_EQ(again->modulus(), first->modulus());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / AdbKey::kPrivateFile), 0600u);
  EXPECT_TRUE(fs::exists(dir / AdbKey::kPublicFile));
}

TEST(AdbProtocolAuth, UnreadablePrivateKeyIsLeftAlone) {
  TempDir tmp;
  testing::write_file(tmp.path() / AdbKey::kPrivateFile, "not a key\n");
  auto r = AdbKey::load_or_create(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Key);
  // A failed load must not put a new key over the existing file.
  EXPECT_EQ(testing::read_file(tmp.path() / AdbKey::kPrivateFile), "not a key\n");
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
