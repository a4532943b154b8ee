// The error a transport reports to the RPC layer: a kind (numbered like the
// socket errors of the event loop), a message, the errno value it came from
// (0 when none) and an options word. It is one of the library's errors, so a
// handler catching RpcLibraryError or RpcErrorBase sees it.
//
// what() is the message when there is one, else the kind's fixed text. Kinds
// 0 to 20 are known (14 has no text of its own); any other kind reads as an
// invalid type. Values are copied freely; nothing here is thread-bound.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "tarn/protocol/RpcProtocolError.h"

namespace tarn::transport {

class RpcTransportError : public RpcLibraryError {
 public:
  enum Type : std::int32_t {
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
    INVALID_FRAME_SIZE = 11,
    SSL_ERROR = 12,
    COULD_NOT_BIND = 13,
    NETWORK_ERROR = 15,
    EARLY_DATA_REJECTED = 16,
    STREAMING_CONTRACT_VIOLATION = 17,
    INVALID_SETUP = 18,
    MISSING_SECURITY_POLICY = 19,
    SECURITY_POLICY_REJECTED = 20,
  };

  explicit RpcTransportError(std::string message) : RpcLibraryError(std::move(message)) {}
  // As from the type and an empty message.
  explicit RpcTransportError(std::int32_t type) : RpcTransportError(type, std::string()) {}
  RpcTransportError(std::int32_t type, std::string message);
  // The message, followed by ": " and the system's text of errnoCopy when it
  // is not zero.
  RpcTransportError(std::int32_t type, const std::string& message, int errnoCopy)
      : RpcTransportError(type, getMessage(message, errnoCopy)) {
    errno_ = errnoCopy;
  }

  const char* what() const noexcept override;
  std::int32_t getType() const noexcept { return type_; }
  // The errno value the error was made from, 0 when none.
  int getErrno() const noexcept { return errno_; }
  std::uint32_t getOptions() const noexcept { return options_; }
  void setOptions(std::uint32_t options) noexcept { options_ = options; }

  static std::string getMessage(const std::string& message, int errnoCopy);
  // The message an error of `type` stores: `message` itself, unless it is
  // empty and the type is above the known ones, which gives
  // "RpcTransportError: (Invalid exception type 'N')".
  static std::string getDefaultMessage(std::int32_t type, std::string message);
  // The fixed text of a kind ("RpcTransportError: ..." ).
  static const char* defaultText(std::int32_t type) noexcept;

 private:
  std::int32_t type_ = UNKNOWN;
  int errno_ = 0;
  std::uint32_t options_ = 0;
};

}  // namespace tarn::transport
