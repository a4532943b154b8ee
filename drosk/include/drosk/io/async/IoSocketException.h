// The exception every asynchronous transport operation reports through its
// callbacks: a kind, a message and an optional errno.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "drosk/Range.h"

namespace drosk {

class IoSocketException : public std::runtime_error {
 public:
  enum IoSocketExceptionType : std::uint32_t {
    UNKNOWN = 0,
    NOT_OPEN = 1,
    ALREADY_OPEN = 2,
    TIMED_OUT = 3,
    END_OF_FILE = 4,
    INTERRUPTED = 5,
    BAD_ARGS = 6,
    CORRUPTED_DATA = 7,
    INTERNAL_ERROR = 8,
    NOT_SUPPORTED = 9,
    INVALID_STATE = 10,
    SSL_ERROR = 12,
    COULD_NOT_BIND = 13,
    NETWORK_ERROR = 15,
    EARLY_DATA_REJECTED = 16,
    CANCELED = 17,
  };

  IoSocketException(IoSocketExceptionType type, const std::string& message, int errnoCopy = 0)
      : std::runtime_error(getMessage(type, message, errnoCopy)), type_(type), errno_(errnoCopy) {}

  IoSocketExceptionType getType() const noexcept { return type_; }
  int getErrno() const noexcept { return errno_; }

  static const char* getExceptionTypeString(std::uint32_t type) noexcept;
  static std::string getMessage(IoSocketExceptionType type, const std::string& message,
                                int errnoCopy);

 private:
  IoSocketExceptionType type_;
  int errno_;
};

}  // namespace drosk
