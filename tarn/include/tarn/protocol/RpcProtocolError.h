// The exceptions of the serialization layer.
//
// Malformed input raises `RpcProtocolError` with a kind and (mostly) a
// message; malformed varints and reads past the end of a chain raise
// `std::out_of_range` instead ("invalid varint read", "underflow"), so
// callers that decode peer data must catch `std::exception`.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tarn {

class RpcErrorBase : public std::exception {
 public:
  ~RpcErrorBase() override = default;
};

class RpcLibraryError : public virtual RpcErrorBase {
 public:
  RpcLibraryError() = default;
  explicit RpcLibraryError(std::string message) : message_(std::move(message)) {}
  ~RpcLibraryError() override = default;
  // The message, or "RpcLibraryError without a message." when it is empty.
  const char* what() const noexcept override;
  const std::string& message() const noexcept { return message_; }

 protected:
  std::string message_;
};

namespace protocol {

class RpcProtocolError : public RpcLibraryError {
 public:
  enum Kind : std::int32_t {
    UNKNOWN = 0,
    INVALID_DATA = 1,
    NEGATIVE_SIZE = 2,
    SIZE_LIMIT = 3,
    BAD_VERSION = 4,
    NOT_IMPLEMENTED = 5,
    MISSING_REQUIRED = 6,
    CHECKSUM_MISMATCH = 7,
    DEPTH_LIMIT = 8,
  };

  explicit RpcProtocolError(std::int32_t kind, std::string message = {})
      : RpcLibraryError(std::move(message)), kind_(kind) {}
  // The message when there is one, otherwise the kind's default text.
  const char* what() const noexcept override;
  std::int32_t getType() const noexcept { return kind_; }

  [[noreturn]] static void throwUnionMissingStop();
  [[noreturn]] static void throwReportedTypeMismatch();
  [[noreturn]] static void throwNegativeSize();
  [[noreturn]] static void throwExceededDepthLimit();
  [[noreturn]] static void throwExceededSizeLimit();
  [[noreturn]] static void throwExceededSizeLimit(std::size_t size, std::size_t limit);
  [[noreturn]] static void throwMissingRequiredField(std::string_view field, std::string_view structName);
  [[noreturn]] static void throwBoolValueOutOfRange(std::uint8_t value);
  [[noreturn]] static void throwInvalidSkipType(std::uint8_t type);
  [[noreturn]] static void throwInvalidFieldData();
  [[noreturn]] static void throwTruncatedData();

 private:
  std::int32_t kind_;
};

}  // namespace protocol

namespace util::detail {
// std::out_of_range("invalid varint read").
[[noreturn]] void throwInvalidVarint();
}  // namespace util::detail

}  // namespace tarn
