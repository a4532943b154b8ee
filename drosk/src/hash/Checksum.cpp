/*
 * Computes CRC-32 and CRC-32C over byte ranges, and joins the checksums of adjacent ranges without
 * rereading them. The public functions choose between a table loop and SSE4.2 with PCLMULQDQ
 * routines by a cached processor probe. Values are raw shift registers: nothing is inverted on
 * entry and only crc32_type inverts on exit, so other results can serve as the next starting
 * checksum. Joining rests on linearity: the first checksum is multiplied by a power of x, as if
 * zero bytes followed it, then XORed with the second. The long-input routines merge their parallel
 * lanes with the same arithmetic.
 */
#include "drosk/hash/Checksum.h"

#include "drosk/Bits.h"

#include <cpuid.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include "drosk/system/MakeAtLoad.h"
#define DROSK_CRC_TARGET __attribute__((target("sse4.2,pclmul")))
#endif

namespace drosk {

namespace {

constexpr std::uint32_t kCastagnoli = 0x82F63B78;  // reflected 0x1EDC6F41
constexpr std::uint32_t kIeee = 0xEDB88320;        // reflected 0x04C11DB7

// Entry i is byte value i after eight bit steps. For i = 0x80 the set bit reaches position 0 after
// seven shifts and the eighth XORs in the polynomial, so t[0x80] equals poly.
constexpr std::array<std::uint32_t, 256> makeTable(std::uint32_t poly) {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? poly : 0);
    t[i] = r;
  }
  return t;
}
constexpr auto kTableC = makeTable(kCastagnoli);
constexpr auto kTable = makeTable(kIeee);

std::uint32_t crcTable(const std::array<std::uint32_t, 256>& t, const std::uint8_t* p,
                       std::size_t n, std::uint32_t crc) noexcept {
  for (std::size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// a * b mod P, both reflected (bit 31 is x^0).
constexpr std::uint32_t gfMultiply(std::uint32_t a, std::uint32_t p, std::uint32_t poly) {
  std::uint32_t product = 0;
  // Walks p from its top bit, the x^0 coefficient, while a is multiplied by x each turn. In
  // reflected order that is a right shift, and the bit falling off is x^32, replaced by poly.
  for (int i = 0; i < 32; ++i) {
    if (p & 0x80000000U) product ^= a;
    p <<= 1;
    a = (a >> 1) ^ ((a & 1) ? poly : 0);
  }
  return product;
}

// x^n mod P, reflected.
constexpr std::uint32_t xPow(std::uint64_t n, std::uint32_t poly) {
  std::uint32_t result = 0x80000000U;  // 1
  std::uint32_t base = 0x40000000U;    // x
  // Square and multiply over the bits of n. For n = 5 the result takes x, skips x^2 and takes x^4,
  // giving 0x04000000. For n = 0 it stays 1.
  while (n) {
    if (n & 1) result = gfMultiply(result, base, poly);
    base = gfMultiply(base, base, poly);
    n >>= 1;
  }
  return result;
}

// Entry k: x^(32 * 2^k) mod P, which appends 4 * 2^k zero bytes.
constexpr std::array<std::uint32_t, 62> makePowers(std::uint32_t poly) {
  std::array<std::uint32_t, 62> t{};
  std::uint32_t v = poly;  // x^32 mod P
  for (auto& e : t) {
    e = v;
    v = gfMultiply(v, v, poly);
  }
  return t;
}
constexpr auto kPowersC = makePowers(kCastagnoli);
constexpr auto kPowers = makePowers(kIeee);
static_assert(kPowersC[0] == kCastagnoli && kPowers[0] == kIeee);

struct CpuFeatures {
  unsigned maxLeaf = 0;
  unsigned vendor[3] = {};
  unsigned ecx1 = 0, edx1 = 0;
  unsigned ebx7 = 0, ecx7 = 0, edx7 = 0;
  // If CPUID leaf 0 cannot be read, the fields stay zero and the feature tests answer no. Higher
  // leaves are read only when maxLeaf reaches them, as a query beyond it gives no meaningful bits.
  CpuFeatures() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return;
    maxLeaf = a;
    vendor[0] = b;
    vendor[1] = d;
    vendor[2] = c;
    if (maxLeaf >= 1) {
      __cpuid(1, a, b, c, d);
      ecx1 = c;
      edx1 = d;
    }
    if (maxLeaf >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      ebx7 = b;
      ecx7 = c;
      edx7 = d;
    }
  }
  // SSE4.2 (ECX bit 20) and PCLMULQDQ (ECX bit 1).
  bool crcAndClmul() const { return (ecx1 >> 20 & 1) && (ecx1 >> 1 & 1); }
};

// Multiplies crc by one table power for each set bit of len / 4. The low two bits of len are
// dropped here; crc32c_combine and crc32_combine feed those bytes beforehand. For len = 13 they
// feed one zero byte, then units = 3 uses powers[0] and powers[1], for 4 + 8 bytes.
std::uint32_t appendZeroes(std::uint32_t crc, std::size_t len, std::uint32_t poly,
                           const std::array<std::uint32_t, 62>& powers,
                           std::uint32_t (*multiply)(std::uint32_t, std::uint32_t)) {
  std::size_t units = len >> 2;
  for (std::size_t k = 0; units; ++k, units >>= 1) {
    if (units & 1) crc = multiply(crc, powers[k]);
  }
  (void)poly;
  return crc;
}

#if defined(__x86_64__)

DROSK_CRC_TARGET inline std::uint64_t clmul(std::uint64_t a, std::uint64_t b) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                         _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(r));
}

DROSK_CRC_TARGET inline unsigned __int128 clmulWide(std::uint64_t a, std::uint64_t b) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                         _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return static_cast<unsigned __int128>(static_cast<std::uint64_t>(_mm_extract_epi64(r, 1))) << 64 |
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(r));
}

DROSK_CRC_TARGET inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Consumes only n & 7 bytes, in pieces of 4, 2 and 1, so callers must have handled the full words
// already.
DROSK_CRC_TARGET std::uint32_t crcTail(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  if (n & 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    crc = _mm_crc32_u32(crc, v);
    p += 4;
  }
  if (n & 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    crc = _mm_crc32_u16(crc, v);
    p += 2;
  }
  if (n & 1) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

DROSK_CRC_TARGET std::uint32_t multiplyHwC(std::uint32_t a, std::uint32_t p) {
  // The 63-bit product has x^0 at bit 62. Its top 32 bits, x^0 to x^31, need no reduction. The
  // rest, shifted left by one, starts at x^32, and the CRC instruction on a zero register
  // multiplies by x^32 modulo the polynomial, which is just what that part needs.
  const std::uint64_t t = clmul(a, p);
  return static_cast<std::uint32_t>(t >> 31) ^
         _mm_crc32_u32(0, static_cast<std::uint32_t>(t << 1));
}

// Barrett reduction of a 64-bit product for CRC-32.
constexpr std::uint64_t kMuIeee = 0x1F7011641ULL;
constexpr std::uint64_t kPIeee = 0x1DB710641ULL;

DROSK_CRC_TARGET std::uint32_t barrett32(std::uint32_t low) {
  // The first product yields the quotient, the second multiplies it by the polynomial and leaves
  // the remainder in the upper half. This stands in for _mm_crc32_u32, which has the CRC-32C
  // polynomial built in.
  const std::uint64_t q = clmul(low, kMuIeee) & 0xFFFFFFFFULL;
  return static_cast<std::uint32_t>(clmul(q, kPIeee) >> 32);
}

DROSK_CRC_TARGET std::uint32_t multiplyHw(std::uint32_t a, std::uint32_t p) {
  const std::uint64_t t = clmul(a, p);
  return static_cast<std::uint32_t>(t >> 31) ^ barrett32(static_cast<std::uint32_t>(t << 1));
}

// Folds a lane forward: low half times kLow, high half times kHigh.
DROSK_CRC_TARGET inline __m128i fold(__m128i x, __m128i k) {
  // In reflected order the low half holds the earlier bytes, so it has 64 more bits to travel and
  // needs its own constant. The result is congruent to the moved lane but not fully reduced.
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}
DROSK_CRC_TARGET inline __m128i foldConst(std::uint64_t low, std::uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

#endif

std::uint32_t multiplySwC(std::uint32_t a, std::uint32_t p) { return gfMultiply(a, p, kCastagnoli); }
std::uint32_t multiplySw(std::uint32_t a, std::uint32_t p) { return gfMultiply(a, p, kIeee); }

}  // namespace

bool crc32c_hw_supported_sse42() {
  static const CpuFeatures features;
  return features.crcAndClmul();
}
DROSK_MAKE_AT_LOAD(crc32c_hw_supported_sse42());
bool crc32c_hw_supported() { return crc32c_hw_supported_sse42(); }
bool crc32_hw_supported() {
  static const CpuFeatures features;
  return features.crcAndClmul();
}
DROSK_MAKE_AT_LOAD(crc32_hw_supported());
// Answers for the processor (AVX-512VL, and the probe routine not built as
// a trap); no method consults it, since no AVX-512 method exists here.
bool crc32c_hw_supported_avx512() {
  static const bool yes = [] {
    static const CpuFeatures features;
    return ((features.ebx7 >> 31) & 1) && !detail::hasTrapOnAvx512();
  }();
  return yes;
}
DROSK_MAKE_AT_LOAD(crc32c_hw_supported_avx512());
bool crc32c_hw_supported_neon() { return false; }
bool crc32c_hw_supported_neon_eor3_sha3() { return false; }
bool crc32_hw_supported_neon_eor3_sha3() { return false; }

namespace detail {

std::uint32_t crc32c_sw(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc) {
  return crcTable(kTableC, data, nbytes, crc);
}
std::uint32_t crc32_sw(const std::uint8_t* data, std::size_t nbytes, std::uint32_t crc) {
  return crcTable(kTable, data, nbytes, crc);
}

std::uint32_t xnmodp(std::uint64_t n) { return xPow(n, kCastagnoli); }

namespace crc32_detail {
// Constants for joining three lanes of blockWords words: k0 moves a register over two lanes, k1
// over one. The exponents are 32 short because the CRC instruction that absorbs the product
// supplies x^32, and the shift by one aligns the 63-bit product to 64 bits. blockWords must be 1
// to 128.
const ClmulConstant& clmul_constant(std::size_t blockWords) {
  static const auto table = [] {
    std::array<ClmulConstant, 128> t{};
    for (std::size_t b = 1; b <= 128; ++b) {
      t[b - 1].k0 = static_cast<std::uint64_t>(xPow(128 * b - 32, kCastagnoli)) << 1;
      t[b - 1].k1 = static_cast<std::uint64_t>(xPow(64 * b - 32, kCastagnoli)) << 1;
    }
    return t;
  }();
  return table[blockWords - 1];
}
DROSK_MAKE_AT_LOAD(clmul_constant(1));
}  // namespace crc32_detail

std::uint32_t crc32c_combine_sw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length) {
  return crc2 ^ appendZeroes(crc1, length, kCastagnoli, kPowersC, multiplySwC);
}
std::uint32_t crc32_combine_sw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length) {
  return crc2 ^ appendZeroes(crc1, length, kIeee, kPowers, multiplySw);
}

#if defined(__x86_64__)

std::uint32_t crc32c_combine_hw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length) {
  return crc2 ^ appendZeroes(crc1, length, kCastagnoli, kPowersC, multiplyHwC);
}
std::uint32_t crc32_combine_hw(std::uint32_t crc1, std::uint32_t crc2, std::size_t length) {
  return crc2 ^ appendZeroes(crc1, length, kIeee, kPowers, multiplyHw);
}

// Runs three independent CRC chains side by side and joins them after each round. Loads go through
// memcpy, so aligning inputs above 216 bytes affects speed, not the result.
DROSK_CRC_TARGET std::uint32_t crc32c_hw(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  if (n >= 8) {
    if (n > 216) {
      const std::size_t a = (0 - reinterpret_cast<std::uintptr_t>(p)) & 7;
      crc = crcTail(crc, p, a);
      p += a;
      n -= a;
    }
    std::size_t count = n / 24;
    n %= 24;
    // The odd-sized round comes first so that later ones are full. For n = 4000, already aligned,
    // count is 166: b is 38, then 128. An exact multiple of 128 starts with a full round, so b is
    // never 0.
    std::size_t b = count % 128;
    if (b == 0) b = 128;
    std::uint64_t crc0 = crc;
    while (count) {
      if (b > count) b = count;
      const std::uint8_t* s0 = p;
      const std::uint8_t* s1 = p + 8 * b;
      const std::uint8_t* s2 = p + 16 * b;
      std::uint64_t crc1 = 0, crc2 = 0;
      for (std::size_t j = 0; j + 1 < b; ++j) {
        crc0 = _mm_crc32_u64(crc0, load64(s0 + 8 * j));
        crc1 = _mm_crc32_u64(crc1, load64(s1 + 8 * j));
        crc2 = _mm_crc32_u64(crc2, load64(s2 + 8 * j));
      }
      crc0 = _mm_crc32_u64(crc0, load64(s0 + 8 * (b - 1)));
      crc1 = _mm_crc32_u64(crc1, load64(s1 + 8 * (b - 1)));
      // The third lane stops one word early so that its last word can be XORed with the moved
      // registers of the other two. One CRC step on that word then both reduces the products and
      // finishes the lane.
      const auto& k = crc32_detail::clmul_constant(b);
      const std::uint64_t t = clmul(crc0, k.k0) ^ clmul(crc1, k.k1);
      crc0 = _mm_crc32_u64(crc2, t ^ load64(s2 + 8 * (b - 1)));
      p += 24 * b;
      count -= b;
      b = 128;
    }
    for (std::size_t w = n >> 3; w; --w, p += 8) crc0 = _mm_crc32_u64(crc0, load64(p));
    n &= 7;
    crc = static_cast<std::uint32_t>(crc0);
  }
  return crcTail(crc, p, n);
}

// Folds the first 128 * blk bytes in eight vector registers while three CRC chains cover the next
// three streams of 24 * blk bytes, then joins all four on the following word. For n = 10000
// aligned bytes, blk is 49, so 9808 bytes go this way and the closing loop takes 192.
DROSK_CRC_TARGET std::uint32_t crc32c_hw_3way(const std::uint8_t* p, std::size_t n,
                                              std::uint32_t crc) {
  // _mm_load_si128 below needs 16-byte alignment, so bytes are taken up to a multiple of 8, then
  // one word if bit 3 is still set. An input too short to get there also fails the 208-byte test.
  while (n && (reinterpret_cast<std::uintptr_t>(p) & 7)) {
    crc = _mm_crc32_u8(crc, *p++);
    --n;
  }
  if (n >= 8 && (reinterpret_cast<std::uintptr_t>(p) & 8)) {
    crc = static_cast<std::uint32_t>(_mm_crc32_u64(crc, load64(p)));
    p += 8;
    n -= 8;
  }
  if (n >= 208) {
    const std::size_t blk = (n - 8) / 200;
    const __m128i k1024 = foldConst(0x6992CEA2, 0x0D3B6092);
    const __m128i k512 = foldConst(0x740EEF02, 0x9E4ADDF8);
    const __m128i k256 = foldConst(0x3DA6D0CB, 0xBA4FC28E);
    const __m128i k128 = foldConst(0xF20C0DFE, 0x493C7D27);
    const auto* v = reinterpret_cast<const __m128i*>(p);
    __m128i x[8];
    for (int i = 0; i < 8; ++i) x[i] = _mm_load_si128(v + i);
    // XORing the register into the first four bytes replaces a nonzero start, which is why vcrc is
    // later computed from zero.
    x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(crc)));
    const std::uint8_t* s = p + 128 * blk;
    const std::size_t streamBytes = 24 * blk;
    std::uint64_t s0 = 0, s1 = 0, s2 = 0;
    for (std::size_t step = 1; step < blk; ++step) {
      v += 8;
      for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(fold(x[i], k1024), _mm_load_si128(v + i));
      for (int w = 0; w < 3; ++w) {
        s0 = _mm_crc32_u64(s0, load64(s + 8 * w));
        s1 = _mm_crc32_u64(s1, load64(s + streamBytes + 8 * w));
        s2 = _mm_crc32_u64(s2, load64(s + 2 * streamBytes + 8 * w));
      }
      s += 24;
    }
    for (int w = 0; w < 3; ++w) {
      s0 = _mm_crc32_u64(s0, load64(s + 8 * w));
      s1 = _mm_crc32_u64(s1, load64(s + streamBytes + 8 * w));
      s2 = _mm_crc32_u64(s2, load64(s + 2 * streamBytes + 8 * w));
    }
    // Collapses the eight registers into x[7]; each fold distance matches the gap in 16-byte
    // blocks. The order counts: x[1], x[3] and x[5] must absorb their neighbours before being
    // folded on.
    x[1] = _mm_xor_si128(x[1], fold(x[0], k128));
    x[3] = _mm_xor_si128(x[3], _mm_xor_si128(fold(x[2], k128), fold(x[1], k256)));
    x[5] = _mm_xor_si128(x[5], fold(x[4], k128));
    x[7] = _mm_xor_si128(
        x[7], _mm_xor_si128(_mm_xor_si128(fold(x[6], k128), fold(x[5], k256)), fold(x[3], k512)));
    const std::uint64_t lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x[7]));
    const std::uint64_t hi = static_cast<std::uint64_t>(_mm_extract_epi64(x[7], 1));
    const std::uint64_t vcrc = _mm_crc32_u64(_mm_crc32_u64(0, lo), hi);
    // Moves a register forward by m bytes. The exponent is 33 short of 8 * m because the CRC step
    // on merged supplies x^32 and reading the unshifted 63-bit product as 64 bits supplies one
    // more x.
    const auto carry = [](std::uint64_t reg, std::size_t m) {
      return clmul(reg, xnmodp(8 * m - 33));
    };
    const std::uint8_t* last = p + 200 * blk;
    // Each distance runs from the end of a part to the end of the merge word. The first stream
    // ends at 152 * blk, leaving 48 * blk + 8 bytes; the vector part ends at 128 * blk, leaving 72
    // * blk + 8. s2 ends at last and needs no move.
    const std::uint64_t merged = load64(last) ^ carry(s0, 48 * blk + 8) ^
                                 carry(s1, 24 * blk + 8) ^ carry(vcrc, 72 * blk + 8);
    crc = static_cast<std::uint32_t>(_mm_crc32_u64(s2, merged));
    p += 200 * blk + 8;
    n -= 200 * blk + 8;
  }
  for (; n >= 8; n -= 8, p += 8) crc = static_cast<std::uint32_t>(_mm_crc32_u64(crc, load64(p)));
  while (n--) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}

namespace {

// CRC-32 over n aligned 16-byte blocks by folding.
DROSK_CRC_TARGET std::uint32_t crc32_hw_aligned(std::uint32_t crc, const __m128i* b,
                                                std::size_t n) {
  // b must be 16-byte aligned. Eight lanes narrow to four, then one: for n = 13 the first stage
  // takes 8 blocks, the four-lane loop 4 more and the single-lane loop the last.
  if (n == 0) return crc;
  const __m128i k1024 = foldConst(0x33FFF533, 0x910EEEC1);
  const __m128i k512 = foldConst(0x8F352D95, 0x1D9513D7);
  const __m128i k256 = foldConst(0xF1DA05AA, 0x81256527);
  const __m128i k128 = foldConst(0xAE689191, 0xCCAA009E);
  __m128i x0 = _mm_xor_si128(_mm_load_si128(b), _mm_cvtsi32_si128(static_cast<int>(crc)));
  std::size_t i = 1;
  if (n >= 4) {
    __m128i x1 = _mm_load_si128(b + 1), x2 = _mm_load_si128(b + 2), x3 = _mm_load_si128(b + 3);
    i = 4;
    if (n >= 8) {
      __m128i x4 = _mm_load_si128(b + 4), x5 = _mm_load_si128(b + 5);
      __m128i x6 = _mm_load_si128(b + 6), x7 = _mm_load_si128(b + 7);
      i = 8;
      for (; i + 8 <= n; i += 8) {
        x0 = _mm_xor_si128(fold(x0, k1024), _mm_load_si128(b + i));
        x1 = _mm_xor_si128(fold(x1, k1024), _mm_load_si128(b + i + 1));
        x2 = _mm_xor_si128(fold(x2, k1024), _mm_load_si128(b + i + 2));
        x3 = _mm_xor_si128(fold(x3, k1024), _mm_load_si128(b + i + 3));
        x4 = _mm_xor_si128(fold(x4, k1024), _mm_load_si128(b + i + 4));
        x5 = _mm_xor_si128(fold(x5, k1024), _mm_load_si128(b + i + 5));
        x6 = _mm_xor_si128(fold(x6, k1024), _mm_load_si128(b + i + 6));
        x7 = _mm_xor_si128(fold(x7, k1024), _mm_load_si128(b + i + 7));
      }
      x0 = _mm_xor_si128(x4, fold(x0, k512));
      x1 = _mm_xor_si128(x5, fold(x1, k512));
      x2 = _mm_xor_si128(x6, fold(x2, k512));
      x3 = _mm_xor_si128(x7, fold(x3, k512));
    }
    for (; i + 4 <= n; i += 4) {
      x0 = _mm_xor_si128(fold(x0, k512), _mm_load_si128(b + i));
      x1 = _mm_xor_si128(fold(x1, k512), _mm_load_si128(b + i + 1));
      x2 = _mm_xor_si128(fold(x2, k512), _mm_load_si128(b + i + 2));
      x3 = _mm_xor_si128(fold(x3, k512), _mm_load_si128(b + i + 3));
    }
    x2 = _mm_xor_si128(x2, fold(x0, k256));
    x0 = _mm_xor_si128(x3, _mm_xor_si128(fold(x1, k256), fold(x2, k128)));
  }
  for (; i < n; ++i) x0 = _mm_xor_si128(fold(x0, k128), _mm_load_si128(b + i));
  const std::uint64_t lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x0));
  const std::uint64_t hi = static_cast<std::uint64_t>(_mm_extract_epi64(x0, 1));
  // Shrinks 128 bits in steps: the earlier half is folded onto the later, then the low 32 bits
  // onto the rest, leaving 64 bits for a Barrett step.
  const unsigned __int128 t = hi ^ clmulWide(lo, 0xCCAA009E);
  const std::uint64_t u = static_cast<std::uint64_t>(t >> 32) ^
                          clmul(static_cast<std::uint64_t>(t) & 0xFFFFFFFFULL, 0xB8BC6765);
  const std::uint64_t q = clmul(u & 0xFFFFFFFFULL, kMuIeee) & 0xFFFFFFFFULL;
  return static_cast<std::uint32_t>((u ^ clmul(q, kPIeee)) >> 32);
}

}  // namespace

// The table routine covers the unaligned head and the tail around the vector part. An input
// shorter than the head goes entirely through the first call.
DROSK_CRC_TARGET std::uint32_t crc32_hw(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(p)) & 15;
  if (head > n) head = n;
  crc = crc32_sw(p, head, crc);
  p += head;
  n -= head;
  crc = crc32_hw_aligned(crc, reinterpret_cast<const __m128i*>(p), n >> 4);
  p += n & ~std::size_t{15};
  return crc32_sw(p, n & 15, crc);
}

#else

std::uint32_t crc32c_combine_hw(std::uint32_t a, std::uint32_t b, std::size_t n) {
  return crc32c_combine_sw(a, b, n);
}
std::uint32_t crc32_combine_hw(std::uint32_t a, std::uint32_t b, std::size_t n) {
  return crc32_combine_sw(a, b, n);
}
std::uint32_t crc32c_hw(const std::uint8_t* p, std::size_t n, std::uint32_t c) { return crc32c_sw(p, n, c); }
std::uint32_t crc32c_hw_3way(const std::uint8_t* p, std::size_t n, std::uint32_t c) { return crc32c_sw(p, n, c); }
std::uint32_t crc32_hw(const std::uint8_t* p, std::size_t n, std::uint32_t c) { return crc32_sw(p, n, c); }

#endif

}  // namespace detail

// Checksumming A, then B with A's result as startingChecksum, equals checksumming A followed by B
// in one call.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t nbytes, std::uint32_t startingChecksum) {
  if (crc32c_hw_supported_sse42()) {
    return nbytes <= 4096 ? detail::crc32c_hw(data, nbytes, startingChecksum)
                          : detail::crc32c_hw_3way(data, nbytes, startingChecksum);
  }
  return detail::crc32c_sw(data, nbytes, startingChecksum);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t nbytes, std::uint32_t startingChecksum) {
  return crc32_hw_supported() ? detail::crc32_hw(data, nbytes, startingChecksum)
                              : detail::crc32_sw(data, nbytes, startingChecksum);
}

// Started from 0xFFFFFFFF, this gives the CRC-32 that zlib computes. To continue from its result,
// invert it again before passing it as startingChecksum.
std::uint32_t crc32_type(const std::uint8_t* data, std::size_t nbytes,
                         std::uint32_t startingChecksum) {
  return ~crc32(data, nbytes, startingChecksum);
}

// crc2 must have been started from 0 and cover crc2len bytes. The zero bytes handle crc2len & 3,
// since the combine step counts in 4-byte units.
std::uint32_t crc32c_combine(std::uint32_t crc1, std::uint32_t crc2, std::size_t crc2len) {
  static const std::uint8_t zeros[3] = {};
  if (crc2len & 3) crc1 = crc32c(zeros, crc2len & 3, crc1);
  return crc32c_hw_supported_sse42() ? detail::crc32c_combine_hw(crc1, crc2, crc2len)
                                     : detail::crc32c_combine_sw(crc1, crc2, crc2len);
}

std::uint32_t crc32_combine(std::uint32_t crc1, std::uint32_t crc2, std::size_t crc2len) {
  static const std::uint8_t zeros[3] = {};
  if (crc2len & 3) crc1 = crc32(zeros, crc2len & 3, crc1);
  return crc32_hw_supported() ? detail::crc32_combine_hw(crc1, crc2, crc2len)
                              : detail::crc32_combine_sw(crc1, crc2, crc2len);
}

// Joins checksums when crc2 was started from seed instead of 0. XORing seed into crc1 cancels,
// once shifted, the share seed left in crc2; the other two XORs cancel each other.
std::uint32_t crc32c_combine_seed(std::uint32_t crc1, std::uint32_t crc2, std::size_t crc2len,
                                  std::uint32_t seed) {
  if (seed == 0) return crc32c_combine(crc1, crc2, crc2len);
  return crc32c_combine(crc1 ^ seed, crc2 ^ seed, crc2len) ^ seed;
}

}  // namespace drosk
