// Small helpers shared by every decoder unit: result encoding, unaligned
// little-endian loads, bit positions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brisk/brisk.h"

namespace brisk::detail {

constexpr std::size_t error_result(ErrorCode code) {
  return std::size_t{0} - static_cast<std::size_t>(code);
}

constexpr bool is_error(std::size_t result) { return result > std::size_t{0} - 120; }

#define BRISK_ERR(name) ::brisk::detail::error_result(::brisk::ErrorCode::name)
#define BRISK_TRY(expr)                                 \
  do {                                                  \
    const std::size_t brisk_try_result_ = (expr);       \
    if (::brisk::detail::is_error(brisk_try_result_)) { \
      return brisk_try_result_;                         \
    }                                                   \
  } while (0)

inline std::uint16_t load16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t load24(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16);
}
inline std::uint32_t load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(void* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void store32(void* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// floor(log2(v)) for v >= 1.
inline unsigned highbit32(std::uint32_t v) { return 31u - static_cast<unsigned>(std::countl_zero(v)); }
inline unsigned highbit64(std::uint64_t v) { return 63u - static_cast<unsigned>(std::countl_zero(v)); }

// Copies `length` bytes from `src` to `dst` (which must not overlap) and
// adds them to the hash state, in one pass over them.
void xxh64_update_copy(Xxh64State* state, void* dst, const void* src, std::size_t length);

// Whether this processor has BMI1 and BMI2, which the BMI2 builds of the
// hot loops (chosen at run time) are compiled for. Asked once.
inline bool cpu_has_bmi2() {
#if defined(__x86_64__)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"));
  return has;
#else
  return false;
#endif
}
// Asked at load, before any thread exists: a forked child never finds the
// question half-asked by a thread it lacks.
[[maybe_unused]] inline const bool k_cpu_has_bmi2_at_load = (cpu_has_bmi2(), true);

}  // namespace brisk::detail

static_assert(std::endian::native == std::endian::little, "brisk decodes on little-endian hosts");
