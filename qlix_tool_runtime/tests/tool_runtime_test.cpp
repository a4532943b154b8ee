#include "tool_runtime.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qlix_tool_runtime {
namespace {

qlix_lib::IoError os_error(int code) { return qlix_lib::IoError(std::error_code(code, std::system_category())); }

TEST(ToolErrorTest, MessagesCarryTheirPayload) {
  struct Case {
    ToolError error;
    std::string message;
  } cases[] = {
      {ToolError::no_device(), "No device connected"},
      {ToolError::make(ToolError::Kind::DeviceNotFound, "No devices connected"),
       "Device not found: No devices connected"},
      {ToolError::adb_not_found(), "ADB not found in PATH"},
      {ToolError::make(ToolError::Kind::AdbError, "boom"), "ADB error: boom"},
      {ToolError::make(ToolError::Kind::InvalidArgument, "x"), "Invalid argument: x"},
      {ToolError::make(ToolError::Kind::Timeout, "x"), "Operation timed out: x"},
      {ToolError::make(ToolError::Kind::AuthRequired, "x"), "Authentication required: x"},
      {ToolError::make(ToolError::Kind::ConnectionError, "x"), "Connection error: x"},
      {ToolError::make(ToolError::Kind::NotFound, "Package not found: com.a"), "Not found: Package not found: com.a"},
      {ToolError::make(ToolError::Kind::PermissionDenied, "x"), "Permission denied: x"},
      {ToolError::make(ToolError::Kind::SerializationError, "x"), "Serialization error: x"},
      {ToolError::make(ToolError::Kind::Internal, "plain text"), "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_FALSE(c.error.cause().has_value());
  }
}

TEST(ToolErrorTest, GeneralIsTransparent) {
  qlix_lib::Error inner = qlix_lib::Error("root cause").context("outer");
  ToolError e = ToolError::general(inner);
  EXPECT_EQ(e.message(), "outer");
  ASSERT_TRUE(e.cause().has_value());
  EXPECT_EQ(e.cause()->message(), "root cause");
  EXPECT_EQ(qlix_lib::Error::from(e).report(), inner.report());
}

TEST(ToolErrorTest, IoErrorKindsFollowTheErrorNumber) {
  struct Case {
    int code;
    ToolError::Kind kind;
  } cases[] = {
      {ENOENT, ToolError::Kind::NotFound},
      {EPERM, ToolError::Kind::PermissionDenied},
      {EACCES, ToolError::Kind::PermissionDenied},
      {ECONNREFUSED, ToolError::Kind::ConnectionError},
      {ECONNRESET, ToolError::Kind::ConnectionError},
      {ETIMEDOUT, ToolError::Kind::Timeout},
      {EEXIST, ToolError::Kind::Internal},
      {EIO, ToolError::Kind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ToolError e = from_io_error(os_error(c.code));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), os_error(c.code).message());
  }
  // An "already exists" error renders as the I/O message alone.
  EXPECT_EQ(from_io_error(os_error(EEXIST)).message(), "File exists (os error 17)");
}

}  // namespace
}  // namespace qlix_tool_runtime
