// The application exception a peer reports for a failed call, and the
// exceptions generated accessors throw.
//
// RpcAppError is also a small struct on the wire: field 1 the message
// (string), field 2 the type (i32), in the Compact and Binary protocols.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <tarn/protocol/Protocol.h>

namespace tarn {

class RpcAppError : public RpcErrorBase {
 public:
  enum RpcAppErrorType : std::int32_t {
    UNKNOWN = 0,
    UNKNOWN_METHOD = 1,
    INVALID_MESSAGE_TYPE = 2,
    WRONG_METHOD_NAME = 3,
    BAD_SEQUENCE_ID = 4,
    MISSING_RESULT = 5,
    INTERNAL_ERROR = 6,
    PROTOCOL_ERROR = 7,
    INVALID_TRANSFORM = 8,
    INVALID_PROTOCOL = 9,
    UNSUPPORTED_CLIENT_TYPE = 10,
    LOADSHEDDING = 11,
    TIMEOUT = 12,
    INJECTED_FAILURE = 13,
    CHECKSUM_MISMATCH = 14,
    INTERRUPTION = 15,
    TENANT_QUOTA_EXCEEDED = 16,
  };

  RpcAppError() = default;
  explicit RpcAppError(std::string message) : message_(std::move(message)) {}
  RpcAppError(std::int32_t type, std::string message) : message_(std::move(message)), type_(type) {}

  // The message, or the type's default text when the message is empty.
  const char* what() const noexcept override;
  const std::string& getMessage() const noexcept { return message_; }
  std::int32_t getType() const noexcept { return type_; }
  void setMessage(std::string m) { message_ = std::move(m); }
  void setType(std::int32_t t) noexcept { type_ = t; }

  // Both fields, always. Returns the bytes written.
  template <class Writer>
  std::uint32_t write(Writer& out) const {
    std::uint32_t n = out.writeStructBegin("RpcAppError");
    n += out.writeFieldBegin("message", protocol::FieldTypeCode::String, 1);
    n += out.writeString(message_);
    n += out.writeFieldEnd();
    n += out.writeFieldBegin("type", protocol::FieldTypeCode::I32, 2);
    n += out.writeI32(type_);
    n += out.writeFieldEnd();
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  // Fields missing from the input keep their values; unknown ids and known
  // ids with another wire type are skipped. Returns the bytes consumed.
  template <class Reader>
  std::uint32_t read(Reader& in) {
    const std::size_t start = in.cursor().getCurrentPosition();
    std::string name;
    in.readStructBegin(name);
    for (;;) {
      protocol::FieldTypeCode type;
      std::int16_t id = 0;
      in.readFieldBegin(name, type, id);
      if (type == protocol::FieldTypeCode::Stop) break;
      if (id == 1 && type == protocol::FieldTypeCode::String) {
        in.readString(message_);
      } else if (id == 2 && type == protocol::FieldTypeCode::I32) {
        in.readI32(type_);
      } else {
        skip(in, type, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
    return std::uint32_t(in.cursor().getCurrentPosition() - start);
  }

 private:
  std::string message_;
  std::int32_t type_ = UNKNOWN;
};

class bad_field_access : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class bad_optional_field_access : public bad_field_access {
 public:
  bad_optional_field_access() : bad_field_access("accessing unset optional value") {}
};
class bad_union_field_access : public bad_field_access {
 public:
  bad_union_field_access() : bad_field_access("accessing unset or mismatched type union value") {}
  explicit bad_union_field_access(const std::string& message) : bad_field_access(message) {}
};

namespace detail {
[[noreturn]] void throw_on_bad_optional_field_access();
[[noreturn]] void throw_on_bad_union_field_access();
[[noreturn]] void throw_on_bad_union_field_access(std::string_view unionName, std::int16_t accessed,
                                                  std::int16_t active);
[[noreturn]] void throw_on_nullptr_dereferencing();
}  // namespace detail

}  // namespace tarn
