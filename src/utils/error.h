// Error values of the command-line side.
//
// Every module has its own small error class (an `enum class` kind plus
// payload) with a `message()` that renders its fixed text and, where the
// error wraps another one, a `cause()` giving that cause as a general
// `Error`. Functions return `tl::expected<T, ModuleError>`.
//
// `Error` is the general error of the command level: a message with a chain
// of causes (outermost first). Module errors convert into it with
// `Error::from`; `context` adds an outer message on the way up. The entry
// prints it with `report()`.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace qlix_lib {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Builds a general error from any module error. The module error must have
  // `std::string message() const`; when it also has
  // `std::optional<Error> cause() const`, that becomes the cause.
  template <typename E>
  static Error from(const E& e) {
    if constexpr (std::is_same_v<E, Error>) {
      return e;
    } else if constexpr (requires {
                           { e.cause() } -> std::convertible_to<std::optional<Error>>;
                         }) {
      std::optional<Error> c = e.cause();
      if (c) return Error(e.message(), std::move(*c));
      return Error(e.message());
    } else {
      return Error(e.message());
    }
  }

  // An outcome the command has already shown in full (a report that holds a
  // failure): the entry prints nothing more and ends with `status`. The
  // message is what usage records keep.
  static Error reported(std::string message, int status = 1) {
    Error e(std::move(message));
    e.reported_status_ = status;
    return e;
  }
  // The exit status of an already reported outcome; none for an error the
  // entry still has to print.
  std::optional<int> reported_status() const { return reported_status_; }

  // A new error whose message is `outer` and whose first cause is this one.
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }

  const std::string& message() const { return message_; }
  std::optional<Error> cause() const {
    if (cause_) return *cause_;
    return std::nullopt;
  }
  // The messages of the causes, nearest first.
  std::vector<std::string> causes() const;

  // "Error: {message}", then when there are causes an empty line,
  // "Caused by:" and the causes (indented by four, or numbered from 0 in a
  // right-aligned field of five when there are two or more). Ends with a
  // line feed.
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> reported_status_;
};

// An I/O failure: the operating-system error (or a kind given as an errc)
// together with its rendered text "{strerror} (os error N)" or a message of
// our own.
class IoError {
 public:
  IoError() = default;
  explicit IoError(std::error_code code) : code_(code) {}
  IoError(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}
  // From the current errno.
  static IoError last();

  std::error_code code() const { return code_; }
  std::string message() const;

 private:
  std::error_code code_;
  std::string message_;
};

// The result of an operation that can fail: its value (none for void) or
// its error. A dropped result does not compile (warnings are errors): a
// caller that has nothing to do with a failure says so with `(void)`.
template <typename T, typename E = Error>
class [[nodiscard]] Expected : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
};

// Two results are equal when both hold equal values or equal errors, as the
// library compares its own (between two of ours its comparisons are
// ambiguous).
template <typename T, typename E, typename U, typename F>
bool operator==(const Expected<T, E>& a, const Expected<U, F>& b) {
  return static_cast<const tl::expected<T, E>&>(a) == static_cast<const tl::expected<U, F>&>(b);
}
template <typename T, typename E, typename U, typename F>
bool operator!=(const Expected<T, E>& a, const Expected<U, F>& b) {
  return !(a == b);
}

using tl::unexpected;

inline std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) out.push_back(e->message_);
  return out;
}

namespace detail {

// Writes one cause without its trailing line breaks, continuation lines
// indented by `indent` blanks (an empty line stays empty).
inline void append_indented(std::string& out, std::string_view text, const std::string& indent) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out += indent;
  }
}

// Whether a cause says anything at all.
inline bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace detail

inline std::string Error::report() const {
  std::string out = "Error: ";
  detail::append_indented(out, message_, "");
  out += "\n";
  std::vector<std::string> list;
  for (std::string& cause : causes()) {
    if (!detail::is_blank(cause)) list.push_back(std::move(cause));
  }
  if (!list.empty()) {
    out += "\nCaused by:\n";
    if (list.size() == 1) {
      out += "    ";
      detail::append_indented(out, list[0], "    ");
      out += "\n";
    } else {
      for (size_t i = 0; i < list.size(); ++i) {
        char index[32];
        std::snprintf(index, sizeof index, "%5zu: ", i);
        out += index;
        detail::append_indented(out, list[i], "       ");
        out += "\n";
      }
    }
  }
  return out;
}

inline IoError IoError::last() { return IoError(std::error_code(errno, std::system_category())); }

inline std::string IoError::message() const {
  if (!message_.empty()) return message_;
  if (code_.category() == std::system_category() || code_.category() == std::generic_category()) {
    return std::string(std::strerror(code_.value())) + " (os error " + std::to_string(code_.value()) + ")";
  }
  return code_.message();
}

}  // namespace qlix_lib

// The library's and_then/or_else accept a function that returns one of ours.
namespace tl::detail {
template <typename T, typename E>
struct is_expected_impl<qlix_lib::Expected<T, E>> : std::true_type {};
}  // namespace tl::detail
