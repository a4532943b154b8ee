// The fatal assertion report: written straight to descriptor 2 without
// allocating, then abort(). Safe from any thread, from inside allocators and
// under locks. Broken internal invariants of the library end this way.
//
//   DROSK_SAFE_CHECK(expr, message parts...)   checks expr
//   DROSK_SAFE_PCHECK(expr, message parts...)  the same, reporting errno
//   DROSK_SAFE_FATAL(message parts...)         unconditional
// Message parts are NUL-terminated strings or integers (printed as
// unsigned decimal), written one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace drosk {
namespace detail {

// One constant record per assertion site.
struct fatal_assert_arg {
  const char* expr;  // null for an unconditional report
  const char* file;
  std::uint32_t line;
  const char* function;
  const std::uint8_t* msg_types;  // 1 string, 2 unsigned 64-bit; ends in 0
};

enum : std::uint8_t { kFatalArgEnd = 0, kFatalArgString = 1, kFatalArgUInt = 2 };

template <class T>
constexpr std::uint8_t fatal_arg_type() {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<D, const char*>) return kFatalArgString;
  else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) return kFatalArgUInt;
  else static_assert(std::is_integral_v<D>, "message parts are strings or integers");
}
template <class... A>
inline constexpr std::uint8_t fatal_arg_types[] = {fatal_arg_type<A>()..., kFatalArgEnd};

[[noreturn]] void fatal_assert_report_impl(const fatal_assert_arg* arg, int error, ...) noexcept;

// true: reports the current errno; false: reports no error number.
template <bool ReportErrno, class... A>
[[noreturn, gnu::noinline, gnu::cold]] void fatal_assert_report(const fatal_assert_arg* arg,
                                                                A... parts) noexcept;

template <class T>
auto fatal_arg_value(T v) noexcept {
  if constexpr (std::is_convertible_v<T, const char*>) return static_cast<const char*>(v);
  else return static_cast<std::uint64_t>(v);
}

// Writes all of [p, p + n) to descriptor 2, retrying on EINTR; any other
// failure ends the attempt silently.
void writeStderr(const char* p, std::size_t n) noexcept;
void writeStderr(const char* s) noexcept;
// fsync of descriptor 2, retried on EINTR.
void flushStderr() noexcept;
// The symbolic name of an errno value ("<unknown>" when not in the table).
const char* errnoName(int err) noexcept;

}  // namespace detail
}  // namespace drosk

#include <cerrno>

namespace drosk::detail {

// Where an assertion sits: expression text, file, line, function.
struct FatalAssertSite {
  const char* expr;
  const char* file;
  std::uint32_t line;
  const char* function;
};

template <bool ReportErrno, class... A>
void fatal_assert_report(const fatal_assert_arg* arg, A... parts) noexcept {
  const int err = ReportErrno ? errno : 0;
  fatal_assert_report_impl(arg, err, fatal_arg_value(parts)...);
}

template <bool ReportErrno, class... A>
[[noreturn, gnu::noinline, gnu::cold]] void fatal_assert_fail(const FatalAssertSite& site,
                                                              A... parts) noexcept {
  const fatal_assert_arg arg{site.expr, site.file, site.line, site.function,
                             fatal_arg_types<A...>};
  fatal_assert_report<ReportErrno>(&arg, parts...);
}

}  // namespace drosk::detail

#define DROSK_DETAIL_SAFE_ASSERT(report_errno, expr_text, cond, ...)                        \
  do {                                                                                       \
    if (!(cond)) [[unlikely]] {                                                              \
      static constexpr ::drosk::detail::FatalAssertSite drosk_assert_site_{                 \
          expr_text, __FILE__, __LINE__, __builtin_FUNCTION()};                              \
      ::drosk::detail::fatal_assert_fail<report_errno>(drosk_assert_site_ __VA_OPT__(, )     \
                                                           __VA_ARGS__);                     \
    }                                                                                        \
  } while (0)

#define DROSK_SAFE_CHECK(expr, ...) DROSK_DETAIL_SAFE_ASSERT(false, #expr, expr, __VA_ARGS__)
#define DROSK_SAFE_PCHECK(expr, ...) DROSK_DETAIL_SAFE_ASSERT(true, #expr, expr, __VA_ARGS__)
#define DROSK_SAFE_FATAL(...) DROSK_DETAIL_SAFE_ASSERT(false, nullptr, false, __VA_ARGS__)
