// A socket descriptor in a type of its own, so that a socket cannot be
// passed where a plain number or file is meant. -1 means no socket.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>

namespace drosk {

struct NetworkSocket {
  using native_handle_type = int;
  static constexpr native_handle_type invalid_handle_value = -1;

  native_handle_type data;

  constexpr NetworkSocket() noexcept : data(invalid_handle_value) {}
  constexpr explicit NetworkSocket(native_handle_type d) noexcept : data(d) {}

  static constexpr NetworkSocket fromFd(int fd) noexcept { return NetworkSocket(fd); }
  constexpr int toFd() const noexcept { return data; }

  friend constexpr bool operator==(NetworkSocket a, NetworkSocket b) noexcept {
    return a.data == b.data;
  }
  friend constexpr bool operator!=(NetworkSocket a, NetworkSocket b) noexcept {
    return a.data != b.data;
  }
};

// "drosk::NetworkSocket(<fd>)"
std::ostream& operator<<(std::ostream& os, NetworkSocket s);

}  // namespace drosk

template <>
struct std::hash<drosk::NetworkSocket> {
  std::size_t operator()(drosk::NetworkSocket s) const noexcept {
    return std::hash<int>()(s.data);
  }
};
