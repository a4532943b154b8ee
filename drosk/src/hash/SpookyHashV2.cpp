/*
 * Computes a seeded 128-bit hash of a byte string, in one call or fed piece by piece. Inputs below
 * kBufSize go through Short, which runs on four words; longer ones use a twelve-word state, mixed
 * 96 bytes at a time and closed with a padded last block. Init, Update and Final hold input in
 * data_ until kBufSize is reached, so that Final can still choose Short and agree with Hash128 on
 * the same bytes and seeds. Words are read in the machine's byte order, so the hashes depend on
 * it.
 */
#include "drosk/hash/SpookyHashV2.h"

#include <cstring>

namespace drosk::hash {

namespace {

constexpr std::uint64_t kConst = 0xdeadbeefdeadbeefULL;

inline std::uint64_t rot(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

inline std::uint64_t word(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t word32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using State = std::uint64_t[12];

// Each step uses words changed by earlier steps, so the twelve cannot be reordered. (i + 10) % 12
// and (i + 11) % 12 stand for i - 2 and i - 1 around the ring.
inline void mix(const unsigned char* d, State& s) noexcept {
  static constexpr int kRot[12] = {11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46};
  for (int i = 0; i < 12; ++i) {
    s[i] += word(d + 8 * i);
    s[(i + 2) % 12] ^= s[(i + 10) % 12];
    s[(i + 11) % 12] ^= s[i];
    s[i] = rot(s[i], kRot[i]);
    s[(i + 11) % 12] += s[(i + 1) % 12];
  }
}

inline void endPartial(State& h) noexcept {
  static constexpr int kRot[12] = {44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54};
  for (int i = 0; i < 12; ++i) {
    h[(i + 11) % 12] += h[(i + 1) % 12];
    h[(i + 2) % 12] ^= h[(i + 11) % 12];
    h[(i + 1) % 12] = rot(h[(i + 1) % 12], kRot[i]);
  }
}

inline void end(const unsigned char* d, State& h) noexcept {
  for (int i = 0; i < 12; ++i) h[i] += word(d + 8 * i);
  endPartial(h);
  endPartial(h);
  endPartial(h);
}

inline void shortMix(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2,
                     std::uint64_t& h3) noexcept {
  h2 = rot(h2, 50); h2 += h3; h0 ^= h2;
  h3 = rot(h3, 52); h3 += h0; h1 ^= h3;
  h0 = rot(h0, 30); h0 += h1; h2 ^= h0;
  h1 = rot(h1, 41); h1 += h2; h3 ^= h1;
  h2 = rot(h2, 54); h2 += h3; h0 ^= h2;
  h3 = rot(h3, 48); h3 += h0; h1 ^= h3;
  h0 = rot(h0, 38); h0 += h1; h2 ^= h0;
  h1 = rot(h1, 37); h1 += h2; h3 ^= h1;
  h2 = rot(h2, 62); h2 += h3; h0 ^= h2;
  h3 = rot(h3, 34); h3 += h0; h1 ^= h3;
  h0 = rot(h0, 5);  h0 += h1; h2 ^= h0;
  h1 = rot(h1, 36); h1 += h2; h3 ^= h1;
}

inline void shortEnd(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2,
                     std::uint64_t& h3) noexcept {
  h3 ^= h2; h2 = rot(h2, 15); h3 += h2;
  h0 ^= h3; h3 = rot(h3, 52); h0 += h3;
  h1 ^= h0; h0 = rot(h0, 26); h1 += h0;
  h2 ^= h1; h1 = rot(h1, 51); h2 += h1;
  h3 ^= h2; h2 = rot(h2, 28); h3 += h2;
  h0 ^= h3; h3 = rot(h3, 9);  h0 += h3;
  h1 ^= h0; h0 = rot(h0, 47); h1 += h0;
  h2 ^= h1; h1 = rot(h1, 54); h2 += h1;
  h3 ^= h2; h2 = rot(h2, 32); h3 += h2;
  h0 ^= h3; h3 = rot(h3, 25); h0 += h3;
  h1 ^= h0; h0 = rot(h0, 63); h1 += h0;
}

void seedState(State& h, std::uint64_t s1, std::uint64_t s2) noexcept {
  for (int i = 0; i < 12; i += 3) {
    h[i] = s1;
    h[i + 1] = s2;
    h[i + 2] = kConst;
  }
}

// The zero-padded last block, its final byte the tail length.
void finish(const unsigned char* tail, std::size_t n, State& h) noexcept {
  unsigned char block[96] = {};
  std::memcpy(block, tail, n);
  // The tail is shorter than a block, so this byte never overwrites data. It tells zero bytes in
  // the tail from padding.
  block[95] = static_cast<unsigned char>(n);
  end(block, h);
}

}  // namespace

// hash1 and hash2 carry the seeds in and the result out. In each 32-byte round the last 16 bytes
// are added after shortMix, so the next shortMix or shortEnd stirs them.
void SpookyHashV2::Short(const void* message, std::size_t length, std::uint64_t* hash1,
                         std::uint64_t* hash2) noexcept {
  const auto* p = static_cast<const unsigned char*>(message);
  std::size_t remainder = length % 32;
  std::uint64_t a = *hash1, b = *hash2, c = kConst, d = kConst;
  if (length > 15) {
    const unsigned char* stop = p + (length / 32) * 32;
    for (; p < stop; p += 32) {
      c += word(p);
      d += word(p + 8);
      shortMix(a, b, c, d);
      a += word(p + 16);
      b += word(p + 24);
    }
    if (remainder >= 16) {
      c += word(p);
      d += word(p + 8);
      shortMix(a, b, c, d);
      p += 16;
      remainder -= 16;
    }
  }
  // The length goes into the top byte of d, which the tail leaves free: its highest byte, p[14],
  // lands at bit 48.
  d += static_cast<std::uint64_t>(length) << 56;
  // remainder is now 0 to 15; the first eight tail bytes go into c, the others into d. For length
  // 45, 13 bytes are left: case 13 puts p[12] at bit 32 of d and falls into case 12 for the other
  // twelve.
  switch (remainder) {
    case 15: d += static_cast<std::uint64_t>(p[14]) << 48; [[fallthrough]];
    case 14: d += static_cast<std::uint64_t>(p[13]) << 40; [[fallthrough]];
    case 13: d += static_cast<std::uint64_t>(p[12]) << 32; [[fallthrough]];
    case 12: d += word32(p + 8); c += word(p); break;
    case 11: d += static_cast<std::uint64_t>(p[10]) << 16; [[fallthrough]];
    case 10: d += static_cast<std::uint64_t>(p[9]) << 8; [[fallthrough]];
    case 9: d += p[8]; [[fallthrough]];
    case 8: c += word(p); break;
    case 7: c += static_cast<std::uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: c += static_cast<std::uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: c += static_cast<std::uint64_t>(p[4]) << 32; [[fallthrough]];
    case 4: c += word32(p); break;
    case 3: c += static_cast<std::uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: c += static_cast<std::uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: c += p[0]; break;
    case 0: c += kConst; d += kConst; break;
  }
  shortEnd(a, b, c, d);
  *hash1 = a;
  *hash2 = b;
}

void SpookyHashV2::Hash128(const void* message, std::size_t length, std::uint64_t* hash1,
                           std::uint64_t* hash2) noexcept {
  if (length < kBufSize) {
    Short(message, length, hash1, hash2);
    return;
  }
  const auto* p = static_cast<const unsigned char*>(message);
  State h;
  seedState(h, *hash1, *hash2);
  const unsigned char* stop = p + (length / kBlockSize) * kBlockSize;
  for (; p < stop; p += kBlockSize) mix(p, h);
  finish(p, length % kBlockSize, h);
  *hash1 = h[0];
  *hash2 = h[1];
}

// Stores only the seeds; the twelve-word state is laid out when Update first reaches kBufSize.
void SpookyHashV2::Init(std::uint64_t seed1, std::uint64_t seed2) noexcept {
  length_ = 0;
  remainder_ = 0;
  state_[0] = seed1;
  state_[1] = seed2;
}

void SpookyHashV2::Update(const void* message, std::size_t length) noexcept {
  const auto* p = static_cast<const unsigned char*>(message);
  auto* buf = reinterpret_cast<unsigned char*>(data_);
  const std::size_t newLength = length + remainder_;
  if (newLength < kBufSize) {
    if (length) std::memcpy(buf + remainder_, p, length);
    length_ += length;
    remainder_ = static_cast<std::uint8_t>(newLength);
    return;
  }
  State h;
  // length_ still holds the total before this call. Below kBufSize nothing has been mixed and
  // state_ holds just the seeds, so adding length earlier would load a state that was never built.
  if (length_ < kBufSize) {
    seedState(h, state_[0], state_[1]);
  } else {
    std::memcpy(h, state_, sizeof h);
  }
  length_ += length;
  if (remainder_) {
    // The early return guarantees that length covers prefix. With a 192-byte buffer holding 100
    // bytes, a 150-byte update copies 92, mixes both blocks and leaves 58 for later.
    const std::size_t prefix = kBufSize - remainder_;
    std::memcpy(buf + remainder_, p, prefix);
    mix(buf, h);
    mix(buf + kBlockSize, h);
    p += prefix;
    length -= prefix;
  }
  const unsigned char* stop = p + (length / kBlockSize) * kBlockSize;
  for (; p < stop; p += kBlockSize) mix(p, h);
  remainder_ = static_cast<std::uint8_t>(length % kBlockSize);
  if (remainder_) std::memcpy(buf, p, remainder_);
  std::memcpy(state_, h, sizeof h);
}

// Works on a copy of the state, so the object is unchanged and more Update calls may follow.
void SpookyHashV2::Final(std::uint64_t* hash1, std::uint64_t* hash2) const noexcept {
  if (length_ < kBufSize) {
    *hash1 = state_[0];
    *hash2 = state_[1];
    Short(data_, static_cast<std::size_t>(length_), hash1, hash2);
    return;
  }
  State h;
  std::memcpy(h, state_, sizeof h);
  const auto* d = reinterpret_cast<const unsigned char*>(data_);
  std::size_t rem = remainder_;
  // Small updates after mixing has begun can leave a block or more in data_, while finish takes
  // less than one, so a full block is mixed first.
  if (rem >= kBlockSize) {
    mix(d, h);
    d += kBlockSize;
    rem -= kBlockSize;
  }
  finish(d, rem, h);
  *hash1 = h[0];
  *hash2 = h[1];
}

}  // namespace drosk::hash
