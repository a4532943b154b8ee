/*
 * Pins the user-visible text of the ADB errors: the fixed hints, the one-line messages, the chain
 * of causes and the debug form. Errors are built through their static factories, then read back
 * through kind(), message(), cause() and debug(), with no device or adb process involved. Where a
 * general Error is needed, the ADB error is converted with Error::from or wrapped by with_context,
 * and its causes() or report() is compared. The tests share no mutable state and can run in any
 * order. Most comparisons are exact, so rewording a message or hint means changing the expected
 * text here too.
 */
#include "adb/client.h"

#include <gtest/gtest.h>

#include <system_error>

#include "utils/text.h"

namespace qlix_lib::adb {
namespace {

// Builds a fresh discovery failure on each call, from pairs of a location and the reason it was
// rejected. Two calls give equal messages, so a test can wrap one and compare it with the text of
// another.
AdbPathError not_found_discovery() {
  return AdbPathError::not_found(
      {{"/opt/adb", "common install location: not found"}, {"adb", "not found in system PATH"}});
}

TEST(AdbErrorHints, FixedTexts) {
  EXPECT_EQ(kNoDevicesHint,
            "No devices were found. Common causes:\n"
            "  \u2022 Device not connected via USB\n"
            "  \u2022 Device not in Developer Mode (enable via PZRK Settings or device settings)\n"
            "  \u2022 USB cable doesn't support data transfer\n"
            "  \u2022 Device not authorized - check for USB debugging prompt on device");
  // Characters and bytes differ because each of the four bullets (U+2022) takes three bytes in
  // UTF-8: 262 + 4 * 2 = 270. Adding or removing a bullet shifts the two numbers by different
  // amounts.
  EXPECT_EQ(utils::char_count(kNoDevicesHint), 262u);
  EXPECT_EQ(kNoDevicesHint.size(), 270u);
  EXPECT_EQ(kAuthorizationHint,
            "Device requires authorization. Please:\n"
            "  1. Make sure your device is in Developer Mode\n"
            "  2. Check your headset for a USB debugging authorization prompt\n"
            "  3. Put on the headset and select 'Always allow from this computer'\n"
            "  4. Try the command again");
  // This hint is plain ASCII, numbered instead of bulleted, so its character count is also its
  // byte count.
  EXPECT_EQ(utils::char_count(kAuthorizationHint), 247u);
  EXPECT_EQ(kOfflineHint,
            "Device is offline. Try:\n"
            "  1. Disconnect and reconnect the USB cable\n"
            "  2. Run: adb kill-server && qlix device list\n"
            "  3. Restart the device");
  EXPECT_EQ(kEmbeddedClientNote,
            "NOTE: Using embedded ADB client. This works without installing ADB but may have compatibility issues, "
            "especially on Windows.\n\n"
            "To use the standard ADB binary instead:\n"
            "  \u2022 Install Tessarine (PZRK) - it includes ADB\n"
            "  \u2022 Or install Android SDK Platform Tools\n"
            "  \u2022 Or set QLIX_ADB_PATH=/path/to/adb\n"
            "  \u2022 Or use `qlix config set adb-path <PATH>` to set the path for adb commands in your qlix config.");
}

// Regression: the hints told users to run commands qlix does not have
// ("qlix devices", "qlix adb kill-server", the config key "adb_path").
TEST(AdbErrorHints, NameOnlyCommandsThatExist) {
  // The searches are case-sensitive substring matches, so valid near-misses pass: "qlix device
  // list" has no "s" after "device", "adb kill-server" stands without "qlix " before it, and the
  // config key is spelled "adb-path" with a hyphen.
  for (std::string_view hint : {kNoDevicesHint, kAuthorizationHint, kOfflineHint, kEmbeddedClientNote}) {
    SCOPED_TRACE(hint);
    EXPECT_EQ(hint.find("qlix devices"), std::string_view::npos);
    EXPECT_EQ(hint.find("qlix adb kill-server"), std::string_view::npos);
    EXPECT_EQ(hint.find("set adb_path"), std::string_view::npos);
  }
}

// Table test: each row pairs a factory call with the kind and the full message it must give. The
// loop sees only what the table holds, so a new variant needs its own row. An empty device id is
// accepted and leaves the message ending in "Device not found: ", space included.
TEST(AdbErrorMessage, EveryVariant) {
  struct Case {
    AdbError error;
    AdbError::Kind kind;
    // An owning string, so that rows can join a literal to a hint constant at run time.
    std::string message;
  } cases[] = {
      {AdbError::not_found(), AdbError::Kind::NotFound, "ADB not found. Install Android SDK or set QLIX_ADB_PATH"},
      {AdbError::not_found_with_hint("m", "h"), AdbError::Kind::NotFoundWithHint, "m\n\nh"},
      {AdbError::device_not_found("S1"), AdbError::Kind::DeviceNotFound, "Device not found: S1"},
      {AdbError::device_not_found(""), AdbError::Kind::DeviceNotFound, "Device not found: "},
      {AdbError::device_not_found_with_hint("S1"), AdbError::Kind::DeviceNotFoundWithHint,
       "Device not found: S1\n\n" + std::string(kNoDevicesHint)},
      {AdbError::no_devices(), AdbError::Kind::NoDevices, "No devices connected.\n\n" + std::string(kNoDevicesHint)},
      {AdbError::multiple_devices(), AdbError::Kind::MultipleDevices,
       "Multiple devices connected. Please specify a device with --device"},
      {AdbError::unauthorized(), AdbError::Kind::Unauthorized,
       "Device unauthorized. Please accept the debugging prompt on the device"},
      {AdbError::unauthorized_with_hint("S1"), AdbError::Kind::UnauthorizedWithHint,
       "Device unauthorized: S1\n\n" + std::string(kAuthorizationHint)},
      {AdbError::offline(), AdbError::Kind::Offline, "Device offline"},
      {AdbError::offline_with_hint("S1"), AdbError::Kind::OfflineWithHint,
       "Device offline: S1\n\n" + std::string(kOfflineHint)},
      {AdbError::command_failed("pull failed: x"), AdbError::Kind::CommandFailed, "ADB command failed: pull failed: x"},
      {AdbError::library_backend_error("m"), AdbError::Kind::LibraryBackendError,
       "Using embedded ADB client library.\nm\n\n" + std::string(kEmbeddedClientNote)},
      {AdbError::parse_error("p"), AdbError::Kind::ParseError, "Failed to parse ADB output: p"},
      {AdbError::empty_command(), AdbError::Kind::EmptyCommand, "Empty ADB command"},
      {AdbError::unsupported_command("push a b"), AdbError::Kind::UnsupportedCommand,
       "Command not supported by library backend: push a b"},
      {AdbError::invalid_address("invalid IPv4 socket address syntax"), AdbError::Kind::InvalidAddress,
       "Invalid address: invalid IPv4 socket address syntax"},
      {AdbError::invalid_utf8("u"), AdbError::Kind::InvalidUtf8, "Invalid UTF-8 in output: u"},
      {AdbError::io_error(IoError(std::make_error_code(std::errc::broken_pipe), "pipe closed")),
       AdbError::Kind::IoError, "IO error: pipe closed"},
      {AdbError::path_error(AdbPathError::execution_failed(
           "/x/adb", IoError(std::make_error_code(std::errc::permission_denied), "denied"))),
       AdbError::Kind::PathError, "ADB path error: Failed to execute ADB at /x/adb: denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Kind is checked apart from the text, since callers can branch on it and a right message does
    // not prove the right variant.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(AdbErrorMessage, NoDevicesEndsWithTheHint) {
  const std::string m = AdbError::no_devices().message();
  // Spells out both ends of the hint instead of reusing the constant, and shows that one blank
  // line separates it from the sentence before it.
  EXPECT_TRUE(m.starts_with("No devices connected.\n\nNo devices were found."));
  EXPECT_TRUE(m.ends_with("check for USB debugging prompt on device"));
}

TEST(AdbErrorMessage, PathErrorShowsTheDiscoveryReport) {
  const AdbError e = AdbError::path_error(not_found_discovery());
  EXPECT_TRUE(e.message().starts_with("ADB path error: ADB executable not found.\n\nLocations checked:\n"))
      << e.message();
  // The wrapper adds only its prefix; the multi-line discovery report follows unchanged.
  EXPECT_EQ(e.message(), "ADB path error: " + not_found_discovery().message());
}

TEST(AdbErrorCause, IoAndPathErrorsExposeTheirCause) {
  const AdbError io = AdbError::io_error(IoError(std::make_error_code(std::errc::broken_pipe), "pipe closed"));
  // ASSERT rather than EXPECT: the next line dereferences the cause, which must not happen when it
  // is empty.
  ASSERT_TRUE(io.cause().has_value());
  EXPECT_EQ(io.cause()->message(), "pipe closed");
  // The description shows twice in the full chain: after "IO error: " and as the cause.
  EXPECT_EQ(Error::from(io).report(), "Error: IO error: pipe closed\n\nCaused by:\n    pipe closed\n");

  const AdbError path = AdbError::path_error(
      AdbPathError::execution_failed("/x/adb", IoError(std::make_error_code(std::errc::permission_denied), "denied")));
  const Error chain = Error::from(path);
  // causes() leaves out the top message ("ADB path error: ...") and lists the rest from the
  // outside in: first the path error, then the IoError beneath it.
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"Failed to execute ADB at /x/adb: denied", "denied"}));

  // These variants wrap no other error, so they have no cause, even when they carry a text payload
  // or a hint.
  for (const AdbError& plain : {AdbError::offline(), AdbError::command_failed("x"), AdbError::no_devices()}) {
    EXPECT_FALSE(plain.cause().has_value()) << plain.debug();
  }
}

// report() prints "Error: " and the message, then the causes under "Caused by:", indented by four
// spaces. That indent adds to a line's own, so "  - cable" comes out with six. If every cause is
// blank the heading goes too, while a blank cause in the middle is skipped and the chain
// continues: "a", "", "b" reports only "b" as cause.
TEST(ErrorReport, CausesLoseTrailingBreaksAndBlankOnesAreLeftOut) {
  struct Case {
    Error error;
    const char* report;
  } cases[] = {
      // A device's words end with a line feed: no line of blanks after them.
      {Error("Failed to pull file", Error("ADB command failed: adb: error: no such file\n")),
       "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: adb: error: no such file\n"},
      // An empty line inside a cause stays empty.
      {Error("Failed", Error("No devices connected.\n\nCommon causes:\n  - cable")),
       "Error: Failed\n\nCaused by:\n    No devices connected.\n\n    Common causes:\n      - cable\n"},
      // A cause that says nothing is left out, and so is a bare trailing break.
      {Error("Screencap failed\n", Error(" \n")), "Error: Screencap failed\n"},
      {Error("a", Error("", Error("b"))), "Error: a\n\nCaused by:\n    b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(AdbErrorDebug, NamesVariantAndPayload) {
  // The shape follows the payload: a bare name without one, parentheses for a single unnamed
  // value, braces for named fields.
  EXPECT_EQ(AdbError::offline().debug(), "Offline");
  // Quotes and line feeds in the payload are escaped, which keeps the debug form on one line.
  EXPECT_EQ(AdbError::command_failed("a \"b\"\n").debug(), "CommandFailed(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(AdbError::offline_with_hint("S").debug(), "OfflineWithHint { device_id: \"S\" }");
  EXPECT_EQ(AdbError::not_found_with_hint("m", "h").debug(), "NotFoundWithHint { message: \"m\", hint: \"h\" }");
  EXPECT_EQ(AdbError::library_backend_error("m").debug(), "LibraryBackendError { message: \"m\" }");
  // Only the outer variant name is pinned here, not the debug form of the nested path error.
  EXPECT_TRUE(AdbError::path_error(not_found_discovery()).debug().starts_with("PathError("));
}

TEST(AdbErrorContext, WrapsUnderALineAndKeepsTheVariant) {
  const AdbContextError wrapped = with_context(AdbError::multiple_devices(), "Failed to create ADB backend");
  // Wrapping keeps the typed error reachable, so a caller can still test its kind after context
  // was added.
  EXPECT_EQ(wrapped.adb_error().kind(), AdbError::Kind::MultipleDevices);
  // Conversion moves everything down one level: the context line becomes the message and the ADB
  // error's own message becomes the first cause.
  const Error general = wrapped.to_error();
  EXPECT_EQ(general.message(), "Failed to create ADB backend");
  EXPECT_EQ(general.causes(),
            (std::vector<std::string>{"Multiple devices connected. Please specify a device with --device"}));

  // The cause keeps its own chain.
  const Error io = with_context(AdbError::io_error(IoError(std::make_error_code(std::errc::io_error), "eio")),
                                "Failed to create ADB backend for device")
                       .to_error();
  // "eio" shows up twice because the IO variant includes the description in its message and also
  // exposes the IoError as its cause.
  EXPECT_EQ(io.causes(), (std::vector<std::string>{"IO error: eio", "eio"}));
}

}  // namespace
}  // namespace qlix_lib::adb
