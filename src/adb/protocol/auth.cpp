#include "adb/protocol/auth.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <openssl/core_names.h>

#include "adb/protocol/wire.h"
#include "utils/lazy_crypto.h"
#include "utils/text.h"

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;
namespace fs = std::filesystem;

constexpr int kKeyBits = 2048;
constexpr size_t kModulusBytes = kKeyBits / 8;
constexpr std::uint32_t kModulusWords = kModulusBytes / 4;

using Crypto = utils::lazy_crypto::Api;

// The key functions of libcrypto, loaded on first use; a library that cannot
// be loaded fails with `Key`.
Result<const Crypto*> crypto() {
  auto api = utils::lazy_crypto::load();
  if (!api) return tl::unexpected(ProtocolError(K::Key, api.error()));
  return *api;
}

ProtocolError key_error(const Crypto& c, const std::string& what) {
  std::string text = what;
  unsigned long code = c.err_get_error();
  if (code != 0) {
    char buf[256];
    c.err_error_string_n(code, buf, sizeof buf);
    text += " (" + std::string(buf) + ")";
  }
  c.err_clear_error();
  return ProtocolError(K::Key, text);
}

// Owners that free through the loaded library.
using Bn = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
using BnCtx = std::unique_ptr<BN_CTX, void (*)(BN_CTX*)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;
using Bio = std::unique_ptr<BIO, int (*)(BIO*)>;

std::shared_ptr<EVP_PKEY> own(const Crypto& c, EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, c.evp_pkey_free);
}

// -1 / n0 modulo 2^32 for an odd n0 (Newton's iteration doubles the
// correct bits each step: 1, 2, 4, ... 32 after five).
std::uint32_t minus_inverse(std::uint32_t n0) {
  std::uint32_t x = n0;  // correct to 3 bits for odd n0
  for (int i = 0; i < 5; ++i) x *= 2 - n0 * x;
  return ~x + 1;
}

// R^2 mod n with R = 2^2048, little-endian, 256 bytes.
Result<std::string> r_squared_le(const Crypto& c, const BIGNUM* n) {
  Bn rr(c.bn_new(), c.bn_free);
  BnCtx ctx(c.bn_ctx_new(), c.bn_ctx_free);
  if (!rr || !ctx || !c.bn_set_bit(rr.get(), 2 * kKeyBits) || !c.bn_div(nullptr, rr.get(), rr.get(), n, ctx.get())) {
    return tl::unexpected(key_error(c, "cannot compute the public key"));
  }
  std::string out(kModulusBytes, '\0');
  if (c.bn_bn2lebinpad(rr.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0) {
    return tl::unexpected(key_error(c, "cannot compute the public key"));
  }
  return out;
}

Result<void> write_private_file(const fs::path& path, std::string_view data) {
  // Written beside the target and linked into place, so a reader never sees
  // half a file and an existing file is never replaced.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(ProtocolError(K::Key, "cannot create " + path.string(), IoError::last()));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = data;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  IoError io = IoError::last();
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return tl::unexpected(ProtocolError(K::Key, "cannot write " + path.string(), io));
  }
  int linked = ::link(temp.c_str(), path.c_str());
  io = IoError::last();
  ::unlink(temp.c_str());
  if (linked != 0) return tl::unexpected(ProtocolError(K::Key, "cannot create " + path.string(), io));
  return {};
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string default_key_comment() {
  std::string user = "unknown";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
  char host[256] = {};
  std::string hostname = "unknown";
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') hostname = host;
  return user + "@" + hostname;
}

// --- public key text ---------------------------------------------------------------

Result<std::string> encode_adb_public_key(std::string_view modulus, std::uint32_t exponent, std::string_view comment) {
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  if (modulus.size() != kModulusBytes || (static_cast<unsigned char>(modulus.back()) & 1) == 0) {
    return tl::unexpected(ProtocolError(K::Key, "the key is not an odd 2048-bit RSA modulus"));
  }
  auto api = crypto();
  if (!api) return tl::unexpected(api.error());
  const Crypto& c = **api;
  Bn n(c.bn_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr),
       c.bn_free);
  if (!n) return tl::unexpected(key_error(c, "cannot read the modulus"));
  std::string n_le(modulus.rbegin(), modulus.rend());
  auto rr = r_squared_le(c, n.get());
  if (!rr) return tl::unexpected(rr.error());
  std::string blob;
  blob.reserve(kAdbPublicKeySize);
  append_u32le(blob, kModulusWords);
  append_u32le(blob, minus_inverse(read_u32le(n_le.data())));
  blob += n_le;
  blob += *rr;
  append_u32le(blob, exponent);
  std::string text = base64_encode(blob);
  if (!comment.empty()) text += " " + std::string(comment);
  return text;
}

Result<AdbPublicKey> decode_adb_public_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t blank = text.find(' ');
  AdbPublicKey key;
  if (blank != std::string_view::npos) key.comment = std::string(utils::trim(text.substr(blank + 1)));
  auto blob = base64_decode(text.substr(0, blank));
  if (!blob) return tl::unexpected(ProtocolError(K::Key, "the public key is not base64"));
  if (blob->size() != kAdbPublicKeySize) {
    return tl::unexpected(ProtocolError(K::Key, "the public key has " + std::to_string(blob->size()) + " bytes"));
  }
  const char* p = blob->data();
  if (read_u32le(p) != kModulusWords) {
    return tl::unexpected(ProtocolError(K::Key, "the public key is not a 2048-bit key"));
  }
  std::string n_le(p + 8, kModulusBytes);
  if ((static_cast<unsigned char>(n_le[0]) & 1) == 0) {
    return tl::unexpected(ProtocolError(K::Key, "the public key's modulus is even"));
  }
  if (read_u32le(p + 4) != minus_inverse(read_u32le(n_le.data()))) {
    return tl::unexpected(ProtocolError(K::Key, "the public key's -1/n[0] does not match its modulus"));
  }
  key.modulus.assign(n_le.rbegin(), n_le.rend());
  auto api = crypto();
  if (!api) return tl::unexpected(api.error());
  const Crypto& c = **api;
  const auto* modulus = reinterpret_cast<const unsigned char*>(key.modulus.data());
  Bn n(c.bn_bin2bn(modulus, static_cast<int>(kModulusBytes), nullptr), c.bn_free);
  if (!n) return tl::unexpected(key_error(c, "cannot read the modulus"));
  auto rr = r_squared_le(c, n.get());
  if (!rr) return tl::unexpected(rr.error());
  if (std::string_view(p + 8 + kModulusBytes, kModulusBytes) != *rr) {
    return tl::unexpected(ProtocolError(K::Key, "the public key's R^2 does not match its modulus"));
  }
  key.exponent = read_u32le(p + 8 + 2 * kModulusBytes);
  return key;
}

// --- AdbKey --------------------------------------------------------------------------

Result<AdbKey> AdbKey::from_pkey(std::shared_ptr<EVP_PKEY> key, std::string comment) {
  auto api = crypto();
  if (!api) return tl::unexpected(api.error());
  const Crypto& c = **api;
  if (c.evp_pkey_get_base_id(key.get()) != EVP_PKEY_RSA || c.evp_pkey_get_bits(key.get()) != kKeyBits) {
    return tl::unexpected(ProtocolError(K::Key, "the key is not a 2048-bit RSA key"));
  }
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (!c.evp_pkey_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw) ||
      !c.evp_pkey_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw)) {
    c.bn_free(n_raw);
    return tl::unexpected(key_error(c, "cannot read the RSA key"));
  }
  Bn n(n_raw, c.bn_free), e(e_raw, c.bn_free);
  if (c.bn_num_bits(e.get()) > 32) return tl::unexpected(ProtocolError(K::Key, "the RSA exponent is too large"));
  std::string modulus(kModulusBytes, '\0');
  if (c.bn_bn2binpad(n.get(), reinterpret_cast<unsigned char*>(modulus.data()), static_cast<int>(kModulusBytes)) < 0) {
    return tl::unexpected(key_error(c, "cannot read the RSA key"));
  }
  auto text = encode_adb_public_key(modulus, static_cast<std::uint32_t>(c.bn_get_word(e.get())), comment);
  if (!text) return tl::unexpected(text.error());
  return AdbKey(std::move(key), std::move(modulus), std::move(*text));
}

Result<AdbKey> AdbKey::generate(std::string comment) {
  auto api = crypto();
  if (!api) return tl::unexpected(api.error());
  const Crypto& c = **api;
  EVP_PKEY* raw = c.evp_pkey_q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits));
  if (raw == nullptr) return tl::unexpected(key_error(c, "cannot generate an RSA key"));
  return from_pkey(own(c, raw), std::move(comment));
}

Result<AdbKey> AdbKey::load_or_create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(ProtocolError(K::Key, "cannot create " + dir.string(), IoError(ec)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return tl::unexpected(ProtocolError(K::Key, "cannot read " + dir.string(), IoError::last()));
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return tl::unexpected(ProtocolError(K::Key, "cannot restrict " + dir.string(), IoError::last()));
  }
  const fs::path private_path = dir / kPrivateFile;
  const fs::path public_path = dir / kPublicFile;
  auto api = crypto();
  if (!api) return tl::unexpected(api.error());
  const Crypto& c = **api;

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto pem = read_file(private_path)) {
      if (::stat(private_path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(private_path.c_str(), 0600);
      Bio bio(c.bio_new_mem_buf(pem->data(), static_cast<int>(pem->size())), c.bio_free);
      EVP_PKEY* raw = bio ? c.pem_read_bio_private_key(bio.get(), nullptr, nullptr, nullptr) : nullptr;
      c.openssl_cleanse(pem->data(), pem->size());
      if (raw == nullptr) return tl::unexpected(key_error(c, "cannot read the private key " + private_path.string()));
      auto key = from_pkey(own(c, raw), default_key_comment());
      if (!key) return tl::unexpected(key.error());
      if (!fs::exists(public_path, ec)) {
        // Best effort: the private key alone is enough to connect.
        (void)write_private_file(public_path, key->public_key_text() + "\n");
      }
      return key;
    }
    if (fs::exists(private_path, ec)) {
      return tl::unexpected(ProtocolError(K::Key, "cannot read " + private_path.string(), IoError::last()));
    }
    auto key = generate(default_key_comment());
    if (!key) return tl::unexpected(key.error());
    Bio bio(c.bio_new(c.bio_s_mem()), c.bio_free);
    if (!bio || !c.pem_write_bio_private_key(bio.get(), key->key_.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
      return tl::unexpected(key_error(c, "cannot encode the private key"));
    }
    char* data = nullptr;
    long size = c.bio_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
    auto written = write_private_file(private_path, std::string_view(data, static_cast<size_t>(size)));
    if (!written) {
      // Another process may have created the pair first: use that one.
      if (fs::exists(private_path, ec)) continue;
      return tl::unexpected(written.error());
    }
    std::error_code ignored;
    fs::remove(public_path, ignored);
    (void)write_private_file(public_path, key->public_key_text() + "\n");
    return key;
  }
  return tl::unexpected(ProtocolError(K::Key, "cannot create the key pair in " + dir.string()));
}

Result<std::string> AdbKey::sign_token(std::string_view token) const {
  if (token.size() != 20) {
    return tl::unexpected(
        ProtocolError(K::Protocol, "authentication token of " + std::to_string(token.size()) + " bytes"));
  }
  auto api = crypto();
  if (!api) return tl::unexpected(api.error());
  const Crypto& c = **api;
  PkeyCtx ctx(c.evp_pkey_ctx_new(key_.get(), nullptr), c.evp_pkey_ctx_free);
  if (!ctx || c.evp_pkey_sign_init(ctx.get()) <= 0 ||
      c.evp_pkey_ctx_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      c.evp_pkey_ctx_set_signature_md(ctx.get(), c.evp_sha1()) <= 0) {
    return tl::unexpected(key_error(c, "cannot sign the authentication token"));
  }
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(token.data());
  if (c.evp_pkey_sign(ctx.get(), nullptr, &size, in, token.size()) <= 0) {
    return tl::unexpected(key_error(c, "cannot sign the authentication token"));
  }
  std::string signature(size, '\0');
  if (c.evp_pkey_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, in, token.size()) <= 0) {
    return tl::unexpected(key_error(c, "cannot sign the authentication token"));
  }
  signature.resize(size);
  return signature;
}

}  // namespace qlix_lib::adb::protocol
