/*
 * Checks how an AdbError becomes the ToolError a tool reports: the kind it lands on and the exact
 * text of its message. One test walks a table of errors, converts each with from_adb_error and
 * compares the result with its row. The other holds the wording of kEmbeddedClientHelp line by
 * line. The table builds one expected message from that same constant, so a change of its wording
 * shows only in the second test.
 */
#include "core/adb_tool_error.h"

#include <gtest/gtest.h>

#include <system_error>

#include "utils/text.h"

namespace qlix_lib::core {
namespace {

using adb::AdbError;
using adb::AdbPathError;
using qlix_tool_runtime::ToolError;
using K = ToolError::Kind;

// The kinds do not map one to one. not_found and path_error both end as AdbNotFound with one fixed
// text, while not_found_with_hint becomes a plain AdbError that keeps "no adb" and drops the hint
// "install it". An io_error is sorted by its error code: timed_out gives Timeout, for example, but
// file_exists gives Internal with the bare text "exists" and no prefix.
TEST(AdbToolError, ConversionTable) {
  // The message is compared whole, prefix included, so a row fails on any change of wording and
  // not just on a wrong kind.
  struct Case {
    AdbError from;
    K kind;
    std::string message;
  } cases[] = {
      {AdbError::not_found(), K::AdbNotFound, "ADB not found in PATH"},
      {AdbError::path_error(AdbPathError::not_found({{"adb", "not found in system PATH"}})), K::AdbNotFound,
       "ADB not found in PATH"},
      {AdbError::not_found_with_hint("no adb", "install it"), K::AdbError, "ADB error: no adb"},
      {AdbError::library_backend_error("usb failed"), K::AdbError, "ADB error: usb failed"},
      {AdbError::command_failed("pull failed: x"), K::AdbError, "ADB error: pull failed: x"},
      {AdbError::device_not_found("S1"), K::DeviceNotFound, "Device not found: S1"},
      {AdbError::device_not_found_with_hint("S2"), K::DeviceNotFound, "Device not found: S2"},
      {AdbError::no_devices(), K::DeviceNotFound, "Device not found: No devices connected"},
      {AdbError::multiple_devices(), K::InvalidArgument,
       "Invalid argument: Multiple devices connected. Please specify a device with --device"},
      {AdbError::unauthorized(), K::AuthRequired,
       "Authentication required: Device unauthorized. Please accept the debugging prompt on the device"},
      {AdbError::unauthorized_with_hint("S3"), K::AuthRequired,
       "Authentication required: Device S3 unauthorized. Please accept the debugging prompt on the device"},
      {AdbError::offline(), K::ConnectionError, "Connection error: Device offline"},
      {AdbError::offline_with_hint("S4"), K::ConnectionError, "Connection error: Device S4 offline"},
      {AdbError::parse_error("Unexpected stat output: "), K::Internal,
       "Failed to parse ADB output: Unexpected stat output: "},
      {AdbError::empty_command(), K::InvalidArgument, "Invalid argument: Empty ADB command"},
      {AdbError::unsupported_command("push a b"), K::InvalidArgument,
       "Invalid argument: Command failed: push a b\n\n" + std::string(kEmbeddedClientHelp)},
      {AdbError::invalid_address("bad"), K::InvalidArgument, "Invalid argument: Invalid address: bad"},
      {AdbError::invalid_utf8("stdout"), K::Internal, "Invalid UTF-8: stdout"},
      {AdbError::io_error(IoError(std::make_error_code(std::errc::no_such_file_or_directory), "gone")), K::NotFound,
       "Not found: gone"},
      {AdbError::io_error(IoError(std::make_error_code(std::errc::permission_denied), "denied")), K::PermissionDenied,
       "Permission denied: denied"},
      {AdbError::io_error(IoError(std::make_error_code(std::errc::connection_reset), "reset")), K::ConnectionError,
       "Connection error: reset"},
      {AdbError::io_error(IoError(std::make_error_code(std::errc::timed_out), "slow")), K::Timeout,
       "Operation timed out: slow"},
      {AdbError::io_error(IoError(std::make_error_code(std::errc::file_exists), "exists")), K::Internal, "exists"},
  };
  // The trace prints the source error, since the rows have no name of their own to tell them apart
  // when one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.debug());
    const ToolError got = from_adb_error(c.from);
    EXPECT_EQ(got.kind(), c.kind);
    EXPECT_EQ(got.message(), c.message);
    // No row keeps a cause, not even the io_error ones that wrap an IoError: what the user needs
    // has to be in the message itself.
    EXPECT_FALSE(got.cause().has_value());
  }
}

// An empty string in the list stands for a blank line of the help.
TEST(AdbToolError, EmbeddedClientHelpLines) {
  const std::vector<std::string> want = {
      "This error can occur for several reasons:",
      "",
      "  1. No device connected",
      "     \u2022 Connect a Zelt Trelk device via USB",
      "     \u2022 Enable Developer Mode on your device",
      "     \u2022 Run 'qlix device list' to verify connection",
      "",
      "  2. Device authorization required",
      "     \u2022 Check your headset for a USB debugging prompt",
      "     \u2022 Select 'Always allow from this computer'",
      "",
      "  3. Command not supported by embedded ADB client",
      "     \u2022 Install Tessarine (PZRK) - it includes ADB",
      "     \u2022 Or install Android SDK Platform Tools",
      "     \u2022 Or set QLIX_ADB_PATH=/path/to/adb",
      "",
      "Run 'qlix device list' to check your device connection status.",
  };
  EXPECT_EQ(utils::split_lines(kEmbeddedClientHelp), want);
  // The help is the tail of the unsupported_command message, so a final line feed here would end
  // that message too.
  EXPECT_FALSE(kEmbeddedClientHelp.ends_with("\n"));
  // Regression: it named a command that does not exist.
  EXPECT_EQ(kEmbeddedClientHelp.find("qlix devices"), std::string_view::npos);
}

}  // namespace
}  // namespace qlix_lib::core
