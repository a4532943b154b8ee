/*
 * Validates universal names such as "a.com/b/C" and computes, shortens and compares their SHA-256
 * hashes. Validation splits the name on slashes and its domain on dots, and the first broken rule
 * is thrown with the whole name added. Hashing copies a shared digest state that has already taken
 * in the scheme, then adds the name to the copy.
 */
#include <tarn/type/UniversalName.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <drosk/SmallVector.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn {
namespace {

using Parts = drosk::small_vector<std::string_view, 4>;

// Empty pieces are kept: "a//b" gives "a", "" and "b", and empty text gives one empty piece, so
// callers can report which piece is empty. The pieces are views into the text and must not outlive
// it.
void split(Parts& out, std::string_view text, char sep) {
  for (;;) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(text);
      return;
    }
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

// One byte as a message argument: printable ASCII between single quotes,
// anything else as '\x<hex>'.
struct printable_char {
  unsigned char c;
};

// The hex is not zero-padded: a newline, 0x0a, prints as '\xa'.
std::string format_char(printable_char p) {
  if (p.c >= 0x20 && p.c <= 0x7e) return fmt::format("'{}'", char(p.c));
  return fmt::format("'\\x{:x}'", unsigned(p.c));
}

// Arguments are evaluated even when ok is true, so each must be valid to compute in both cases.
// Only the formatting waits for a failure.
template <class... Args>
void check(bool ok, fmt::format_string<Args...> format, Args&&... args) {
  if (!ok) throw std::invalid_argument(fmt::format(format, std::forward<Args>(args)...));
}

bool isLowerOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isPathChar(unsigned char c) { return isLowerOrDigit(c) || c == '_'; }
bool isTypeChar(unsigned char c) { return isPathChar(c) || (c >= 'A' && c <= 'Z'); }

// "a.com/b/C" splits into the domain "a.com", the path segment "b" and the type "C". Capitals are
// accepted only in the type, and underscores in the path and type but not in the domain.
void validateParts(std::string_view name) {
  Parts parts;
  split(parts, name, '/');
  check(parts.size() >= 3, "Not enough parts: expected at least 3, got: {}", parts.size());

  Parts domain;
  split(domain, parts[0], '.');
  check(domain.size() >= 2, "Not enough domain components: expected at least 2, got {}", domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    check(!domain[i].empty(), "URI domain component at index {} is empty", i);
    for (std::size_t j = 0; j < domain[i].size(); ++j) {
      const unsigned char c = domain[i][j];
      check(isLowerOrDigit(c), "URI domain component #{} has invalid character at position {}: {}", i, j,
            format_char({c}));
    }
  }
  // k numbers the path segments without the domain and the type: with four parts it takes 0 and 1,
  // reading parts[1] and parts[2].
  for (std::size_t k = 0; k + 2 < parts.size(); ++k) {
    const std::string_view seg = parts[k + 1];
    check(!seg.empty(), "URI path segment at index {} is empty", k);
    for (std::size_t j = 0; j < seg.size(); ++j) {
      const unsigned char c = seg[j];
      check(isPathChar(c), "URI path segment #{} has invalid character at position {}: {}", k, j, format_char({c}));
    }
  }
  const std::string_view typeSeg = parts.back();
  check(!typeSeg.empty(), "Empty URI type segment");
  for (std::size_t j = 0; j < typeSeg.size(); ++j) {
    const unsigned char c = typeSeg[j];
    check(isTypeChar(c), "URI type segment has invalid character at position {}: {}", j, format_char({c}));
  }
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

DigestContext newContext() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("could not create ctx");
  return ctx;
}

constexpr std::string_view kScheme = "corvtarn://";

// The digest state after the scheme: built once, then only copied from.
const EVP_MD_CTX* baseContext() {
  // A local static is initialised once even when threads race. If the lambda throws, the next call
  // tries again; on success the context is released from its owner and never freed, so it stays
  // usable during program exit.
  static const EVP_MD_CTX* const kBase = [] {
    DigestContext ctx = newContext();
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kScheme.data(), kScheme.size()) != 1)
      throw std::runtime_error("EVP failure");
    return ctx.release();
  }();
  return kBase;
}
// Failure is swallowed because an exception leaving static initialisation would end the program. A
// later getUniversalHash call retries and reports it.
DROSK_MAKE_AT_LOAD([] { try { (void)baseContext(); } catch (...) {} }());

}  // namespace

void validate_universal_name(std::string_view name) {
  try {
    validateParts(name);
  } catch (const std::invalid_argument& e) {
    // Keeps the exception type, so callers catch one kind for every broken rule. Other exceptions,
    // such as a failed allocation, pass through unchanged.
    throw std::invalid_argument(fmt::format("Not a valid Tarn URI: \"{}\" ({})", name, e.what()));
  }
}

namespace type {

drosk::sso_string getUniversalHash(UniversalHashAlgorithm alg, std::string_view name) {
  if (alg != UniversalHashAlgorithm::Sha2_256)
    throw std::runtime_error("Unsupported type hash algorithm: " + std::to_string(std::int32_t(alg)));
  const EVP_MD_CTX* base = baseContext();
  DigestContext ctx = newContext();
  if (EVP_MD_CTX_copy_ex(ctx.get(), base) != 1 || EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1)
    throw std::runtime_error("EVP failure");
  // The buffer needs its full size before the final call, which writes straight into it.
  drosk::sso_string out(std::size_t(EVP_MD_size(EVP_sha256())), '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.mutableData()), &length) != 1)
    throw std::runtime_error("EVP failure");
  out.resize(length);
  return out;
}

// Zero passes whatever the minimum is. With minBytes 8, counts 0 and 8 pass while 7 and -1 throw.
void validateUniversalHashBytes(std::int8_t count, std::int8_t minBytes) {
  if (count != 0 && count < minBytes)
    throw std::invalid_argument(fmt::format("Hash size must be >= {}, was {}.", minBytes, count));
}

bool matchesUniversalHash(drosk::StringPiece hash, drosk::StringPiece prefix) noexcept {
  // An empty prefix would otherwise match every hash. The size test also keeps the view below
  // inside the hash's bytes.
  if (prefix.empty() || prefix.size() > hash.size()) return false;
  return drosk::StringPiece(hash.data(), prefix.size()) == prefix;
}

// A count of -1 becomes the largest size_t, so the minimum picks the whole hash. The result points
// into the caller's bytes.
drosk::StringPiece getUniversalHashPrefix(drosk::StringPiece hash, std::int8_t count) noexcept {
  const auto n = std::size_t(std::int64_t(count));  // sign-extended: negative is "all"
  return drosk::StringPiece(hash.data(), std::min(hash.size(), n));
}

drosk::sso_string maybeGetUniversalHashPrefix(UniversalHashAlgorithm alg, std::string_view name,
                                              std::int8_t count) {
  if (count == 0) return {};
  const auto n = std::size_t(std::int64_t(count));
  // A hash is returned only when the name is longer than count: with 8, an 8-byte name gives an
  // empty result and a 9-byte name gives 8 bytes. A negative count turns into a huge n, so the
  // result is empty too.
  if (name.size() <= n) return {};
  drosk::sso_string hash = getUniversalHash(alg, name);
  if (hash.size() > n) hash.resize(n);
  return hash;
}

}  // namespace type
}  // namespace tarn
