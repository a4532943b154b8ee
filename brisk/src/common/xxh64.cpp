/*
 * Computes the XXH64 hash of a buffer in one call, of a stream piece by piece, or of bytes while
 * they are being copied. Whole 32-byte stripes feed four lanes, and finish folds the lanes, the
 * total length and the leftover bytes into the result. A stream needs BRISK_XXH64_reset before its
 * first update. Between calls its state holds fewer than 32 bytes not yet hashed, so the way the
 * input is split does not change the digest.
 */
#include <algorithm>
#include <cstring>

#include "common/util.h"

namespace brisk {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// Unsigned wraparound is part of the arithmetic. The rotation brings high bits down, since a
// multiplication carries changes only upwards.
inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  acc += input * kPrime2;
  acc = std::rotl(acc, 31);
  return acc * kPrime1;
}

inline std::uint64_t merge_round(std::uint64_t acc, std::uint64_t lane) {
  acc ^= round(0, lane);
  return acc * kPrime1 + kPrime4;
}

inline void consume_stripe(std::uint64_t lanes[4], const std::uint8_t* p) {
  lanes[0] = round(lanes[0], detail::load64(p));
  lanes[1] = round(lanes[1], detail::load64(p + 8));
  lanes[2] = round(lanes[2], detail::load64(p + 16));
  lanes[3] = round(lanes[3], detail::load64(p + 24));
}

// The third lane starts as the bare seed, which BRISK_XXH64_digest relies on.
inline void init_lanes(std::uint64_t lanes[4], std::uint64_t seed) {
  lanes[0] = seed + kPrime1 + kPrime2;
  lanes[1] = seed + kPrime2;
  lanes[2] = seed;
  lanes[3] = seed - kPrime1;
}

// Merges the lanes (or starts from the seed for short input), then mixes in
// the length and the tail of fewer than 32 bytes.
std::uint64_t finish(const std::uint64_t lanes[4], bool long_input, std::uint64_t seed, std::uint64_t total,
                     const std::uint8_t* tail, std::size_t tail_size) {
  std::uint64_t h;
  if (long_input) {
    h = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
    for (int i = 0; i < 4; ++i) {
      h = merge_round(h, lanes[i]);
    }
  } else {
    h = seed + kPrime5;
  }
  // The whole input's length is added here, not just the tail's.
  h += total;
  // The tail shrinks in steps of 8, 4 and 1: 31 bytes take three 8-byte steps, one 4-byte step and
  // three single bytes.
  while (tail_size >= 8) {
    h ^= round(0, detail::load64(tail));
    h = std::rotl(h, 27) * kPrime1 + kPrime4;
    tail += 8;
    tail_size -= 8;
  }
  if (tail_size >= 4) {
    h ^= static_cast<std::uint64_t>(detail::load32(tail)) * kPrime1;
    h = std::rotl(h, 23) * kPrime2 + kPrime3;
    tail += 4;
    tail_size -= 4;
  }
  while (tail_size > 0) {
    h ^= (*tail) * kPrime5;
    h = std::rotl(h, 11) * kPrime1;
    ++tail;
    --tail_size;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::uint64_t BRISK_XXH64(const void* data, std::size_t length, std::uint64_t seed) {
  // Null hashes as empty input, whatever length was passed.
  if (data == nullptr) {
    length = 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t lanes[4];
  init_lanes(lanes, seed);
  std::size_t done = 0;
  if (length >= 32) {
    for (; done + 32 <= length; done += 32) {
      consume_stripe(lanes, p + done);
    }
  }
  // The length picks the form, not the tail: 64 bytes leave no tail but must still merge the
  // lanes.
  return finish(lanes, length >= 32, seed, length, p + done, length - done);
}

std::size_t BRISK_XXH64_reset(Xxh64State* state, std::uint64_t seed) {
  std::memset(state, 0, sizeof *state);
  init_lanes(state->lanes, seed);
  return 0;
}

// Null data leaves the state unchanged. Otherwise bytes are held until a stripe fills: with 20
// held and 50 arriving, 12 complete the buffer, 32 go straight to the lanes and 6 are kept.
std::size_t BRISK_XXH64_update(Xxh64State* state, const void* data, std::size_t length) {
  if (data == nullptr) {
    return 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Counted before the early return, because the digest chooses its form by this total.
  state->total_length += length;
  if (state->buffered_size + length < 32) {
    std::memcpy(state->buffer + state->buffered_size, p, length);
    state->buffered_size += static_cast<std::uint32_t>(length);
    return 0;
  }
  if (state->buffered_size > 0) {
    const std::size_t fill = 32 - state->buffered_size;
    std::memcpy(state->buffer + state->buffered_size, p, fill);
    consume_stripe(state->lanes, state->buffer);
    p += fill;
    length -= fill;
    state->buffered_size = 0;
  }
  if (length >= 32) {
    // Local lanes stay in registers: the input bytes may alias the state.
    std::uint64_t lanes[4] = {state->lanes[0], state->lanes[1], state->lanes[2], state->lanes[3]};
    do {
      consume_stripe(lanes, p);
      p += 32;
      length -= 32;
    } while (length >= 32);
    // Without this store the stripes just consumed would be lost to later calls.
    std::memcpy(state->lanes, lanes, sizeof lanes);
  }
  std::memcpy(state->buffer, p, length);
  state->buffered_size = static_cast<std::uint32_t>(length);
  return 0;
}

namespace detail {

void xxh64_update_copy(Xxh64State* state, void* dst, const void* src, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(dst);
  const auto* in = static_cast<const std::uint8_t*>(src);
  // First complete a partly filled stripe, so that whole stripes follow.
  const std::size_t head = std::min<std::size_t>(length, (32 - state->buffered_size) & 31);
  // The mask turns a full 32 into 0 when nothing is buffered; with 20 bytes held, up to 12 are
  // taken.
  if (head > 0) {
    std::memcpy(out, in, head);
    BRISK_XXH64_update(state, out, head);
    out += head;
    in += head;
    length -= head;
  }
  // Stripes here bypass the buffer, so it must be empty or the bytes would be hashed out of order.
  if (length >= 32 && state->buffered_size == 0) {
    // Each stripe's lanes are stored as they are loaded: the copy rides on
    // the hash's own loads.
    std::uint64_t lanes[4] = {state->lanes[0], state->lanes[1], state->lanes[2], state->lanes[3]};
    const std::size_t stripes = length / 32;
    for (std::size_t i = 0; i < stripes; ++i) {
      const std::uint64_t a = load64(in);
      const std::uint64_t b = load64(in + 8);
      const std::uint64_t c = load64(in + 16);
      const std::uint64_t d = load64(in + 24);
      std::memcpy(out, &a, 8);
      std::memcpy(out + 8, &b, 8);
      std::memcpy(out + 16, &c, 8);
      std::memcpy(out + 24, &d, 8);
      lanes[0] = round(lanes[0], a);
      lanes[1] = round(lanes[1], b);
      lanes[2] = round(lanes[2], c);
      lanes[3] = round(lanes[3], d);
      in += 32;
      out += 32;
    }
    std::memcpy(state->lanes, lanes, sizeof lanes);
    // BRISK_XXH64_update did not see these stripes, so their bytes are added to the total here.
    state->total_length += stripes * 32;
    length -= stripes * 32;
  }
  if (length > 0) {
    std::memcpy(out, in, length);
    BRISK_XXH64_update(state, out, length);
  }
}

}  // namespace detail

// Leaves the state untouched, so more input may follow. The third lane still holds the seed below
// 32 bytes because no stripe has been consumed yet.
std::uint64_t BRISK_XXH64_digest(const Xxh64State* state) {
  // The seed of a short input is kept in the third lane.
  return finish(state->lanes, state->total_length >= 32, state->lanes[2], state->total_length,
                state->buffer, state->buffered_size);
}

}  // namespace brisk
