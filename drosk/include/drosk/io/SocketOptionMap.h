// The options a connecting socket sets on itself, keyed by (level, name)
// and tagged with the step of the connect at which each is applied.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>

#include "drosk/net/NetworkSocket.h"

namespace drosk {

// An int option or a byte-string option.
class SocketOptionValue {
 public:
  SocketOptionValue() : v_(0) {}
  SocketOptionValue(int v) : v_(v) {}  // NOLINT: implicit, as an option value
  SocketOptionValue(std::string v) : v_(std::move(v)) {}  // NOLINT
  SocketOptionValue(const char* v) : v_(std::string(v)) {}  // NOLINT

  bool hasInt() const noexcept { return v_.index() == 0; }
  bool hasString() const noexcept { return v_.index() == 1; }
  // std::bad_variant_access for the other alternative.
  int asInt() const { return std::get<0>(v_); }
  const std::string& asString() const { return std::get<1>(v_); }
  std::string toString() const;

  friend bool operator==(const SocketOptionValue& a, const SocketOptionValue& b) {
    return a.v_ == b.v_;
  }
  friend bool operator==(const SocketOptionValue& a, int b) { return a.hasInt() && a.asInt() == b; }
  friend bool operator==(const SocketOptionValue& a, const std::string& b) {
    return a.hasString() && a.asString() == b;
  }

 private:
  std::variant<int, std::string> v_;
};

std::ostream& operator<<(std::ostream& os, const SocketOptionValue& v);

struct SocketOptionKey {
  enum class ApplyPos { AFTER_BIND = 0, BEFORE_BIND = 1 };

  int level;
  int optname;
  ApplyPos applyPos = ApplyPos::AFTER_BIND;

  // The position takes no part: one entry per (level, name).
  bool operator<(const SocketOptionKey& other) const noexcept {
    return level != other.level ? level < other.level : optname < other.optname;
  }
  // setsockopt through the default dispatcher: an int as a 4-byte int, a
  // string as its bytes. 0 on success, else -1 with errno.
  int apply(NetworkSocket fd, const SocketOptionValue& val) const;
};

using SocketOptionMap = std::map<SocketOptionKey, SocketOptionValue>;
extern const SocketOptionMap emptySocketOptionMap;

// Applies, in key order, the options of one position; 0, or the errno of
// the first that failed (the rest are not applied).
int applySocketOptions(NetworkSocket fd, const SocketOptionMap& options,
                       SocketOptionKey::ApplyPos pos);
// The options of one position whose level suits the family: SOL_SOCKET
// and IPPROTO_UDP always, IPPROTO_IP for AF_INET, IPPROTO_IPV6 for AF_INET6.
SocketOptionMap validateSocketOptions(const SocketOptionMap& options, int family,
                                      SocketOptionKey::ApplyPos pos);

}  // namespace drosk
