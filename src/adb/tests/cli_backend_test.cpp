/*
 * Checks the external adb backend without a device, in two layers. The first feeds tables of text
 * straight to the functions that read `stat` output, the marked end of a shell command and adb's
 * device conditions. The second runs CliBackend against FakeAdb, a scripted program: a test sets
 * output, status or delay, makes the call and reads back the command lines that ran. Settings on
 * the fake last until replaced or cleared by reset(), so their order matters within a test. The
 * fake ends shell output with the marker unless set_cut() is called.
 */
#include "adb/cli_backend.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stop_token>
#include <thread>

#include "adb/shell_end.h"
#include "adb/tests/adb_test_support.h"

namespace qlix_lib::adb {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAdb;
using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// ---- stat output -----------------------------------------------------------

TEST(CliBackendStatParse, ReadsModeSizeAndTime) {
  // The first word is read as octal, so "644" is 0644, which is 420 in decimal; size and time are
  // decimal. A tab or several blanks may separate the words, a leading plus sign is accepted, and
  // words after the third are ignored.
  struct Case {
    const char* output;
    FileStat want;
  } cases[] = {
      {"644 1024 1700000000", {0644, 1024, 1700000000}},
      {"644 1024 1700000000\r\n", {0644, 1024, 1700000000}},
      {"  755\t0 0 extra words\n", {0755, 0, 0}},
      {"+644 +1 +2", {0644, 1, 2}},
      // 4 GiB and more, and times past 2106, fit.
      {"600 4294967296 4294967296", {0600, 4294967296ULL, 4294967296ULL}},
      {"600 18446744073709551615 0", {0600, 18446744073709551615ULL, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto st = parse_stat_output(c.output);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(*st, c.want);
  }
}

TEST(CliBackendStatParse, ReportsWhichWordFailed) {
  // Each message names the word that could not be read, and an output with fewer than three words
  // is quoted whole. 648 fails because 8 is no octal digit, eleven octal sevens need 33 bits, and
  // 18446744073709551616 is 2^64, one past the largest 64-bit size.
  struct Case {
    const char* output;
    const char* message;
  } cases[] = {
      {"644 1024", "Failed to parse ADB output: Unexpected stat output: 644 1024"},
      {"", "Failed to parse ADB output: Unexpected stat output: "},
      {"stat: /x: No such file or directory\n",
       "Failed to parse ADB output: Failed to parse file permissions: invalid digit found in string"},
      {"648 1 1", "Failed to parse ADB output: Failed to parse file permissions: invalid digit found in string"},
      {"+ 1 1", "Failed to parse ADB output: Failed to parse file permissions: invalid digit found in string"},
      {"77777777777 1 1",
       "Failed to parse ADB output: Failed to parse file permissions: number too large to fit in target type"},
      {"644 -1 1", "Failed to parse ADB output: Failed to parse file size: invalid digit found in string"},
      {"644 18446744073709551616 1",
       "Failed to parse ADB output: Failed to parse file size: number too large to fit in target type"},
      // Too large is found before the bad digit that follows.
      {"644 184467440737095516160x 1",
       "Failed to parse ADB output: Failed to parse file size: number too large to fit in target type"},
      {"644 1 1.5", "Failed to parse ADB output: Failed to parse mod time: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto st = parse_stat_output(c.output);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), AdbError::Kind::ParseError);
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// ---- the marked end of a device shell command ------------------------------

TEST(ShellEndMarker, WrapsTheCommandInASubshellWithTheTokenQuotedApart) {
  // A fixed token makes the wrapped text predictable, where fresh() gives a new one each time.
  const ShellEnd end("0123abcd");
  // The line feed before the closing bracket lets a command end in `&` or in a comment without
  // swallowing the bracket. The subshell confines an `exit 3` inside the command, so the echo
  // still runs and prints 3 from $?. The device's shell joins the two quoted pieces into
  // ~end0123abcd.
  EXPECT_EQ(end.wrap("ls 'a b' &"), "(ls 'a b' &\n); echo '~end''0123abcd' $?");
  EXPECT_EQ(end.line(7), "~end0123abcd 7\n");
  // The whole marker never appears in the command line itself.
  EXPECT_EQ(end.wrap("x").find("~end0123abcd"), std::string::npos);
  // Each run has its own token.
  EXPECT_NE(ShellEnd::fresh().token(), ShellEnd::fresh().token());
  EXPECT_EQ(ShellEnd::fresh().token().size(), 32u);
  // The words after `shell` are joined with single spaces and get no quoting of their own: the
  // quotes around /a b come from the caller and go through as they are.
  EXPECT_EQ(marked_command({"shell", "ls", "-l", "'/a b'"}, end),
            (Args{"shell", "(ls -l '/a b'\n); echo '~end''0123abcd' $?"}));
  EXPECT_EQ(marked_command({"shell"}, end), (Args{"shell"}));  // interactive: left alone
  // A blank line is no command either (regression: wrapped as "( )", no
  // shell line at all).
  EXPECT_EQ(marked_command({"shell", " "}, end), (Args{"shell", " "}));
  EXPECT_EQ(marked_command({"shell", "", "\t"}, end), (Args{"shell", "", "\t"}));
  // An empty subshell is a syntax error, so wrap() puts the no-op `:` in place of a blank command.
  EXPECT_EQ(end.wrap("  "), "(:\n); echo '~end''0123abcd' $?");
  EXPECT_EQ(marked_command({"pull", "/a", "b"}, end), (Args{"pull", "/a", "b"}));
}

TEST(ShellEndMarker, ReadsTheEndOrACut) {
  const ShellEnd end("tok");
  // The same letters in another order, so a parser that looked only at the "~end" prefix or at the
  // token's length would accept the wrong marker.
  const ShellEnd other("kot");
  // `length` is how many bytes belong to the command; the marker starts right after them, even in
  // the middle of a line. A valid marker is the token, one space, a status of one to three digits
  // no larger than 255 and a line end; anything else is the command's own data. In "~endtok
  // x\n~endtok 12 \n~endtok 2\n" the first two lines take 10 and 12 bytes and fail that form, so
  // the end is found at 22 with status 2.
  struct Case {
    const char* name;
    std::string output;
    std::optional<size_t> length;  // none: a cut
    int status;
  } cases[] = {
      {"present", "60000\n~endtok 0\n", 6, 0},
      {"no output", "~endtok 0\n", 0, 0},
      {"output without a line end", "60000~endtok 0\n", 5, 0},
      {"status 1", "oops\n~endtok 1\n", 5, 1},
      {"status 255", "~endtok 255\n", 0, 255},
      {"status 127", "sh: x: not found\n~endtok 127\n", 17, 127},
      {"terminal line end", "a\r\n~endtok 3\r\n", 3, 3},
      {"missing", "12", std::nullopt, 0},
      {"nothing arrived", "", std::nullopt, 0},
      {"cut inside the marker", "60000\n~endto", std::nullopt, 0},
      {"cut before its line end", "60000\n~endtok 0", std::nullopt, 0},
      {"no status", "~endtok \n", std::nullopt, 0},
      {"status out of range", "~endtok 256\n", std::nullopt, 0},
      {"status of four digits", "~endtok 0001\n", std::nullopt, 0},
      {"not a number", "~endtok x\n", std::nullopt, 0},
      {"another run's token", "~endkot 0\n", std::nullopt, 0},
      // A listing of the command line shows the token quoted apart: data.
      {"the command line in output, then cut", "echo '~end''tok' $?\n~endto", std::nullopt, 0},
      {"the command line in output", "echo '~end''tok' $?\n~endtok 4\n", 20, 4},
      {"a marker start that is data", "~endtok x\n~endtok 12 \n~endtok 2\n", 22, 2},
      // What follows the end is a background job's output.
      {"background output after the end", "now\n~endtok 0\nlate\n", 4, 0},
      {"background output, no line end", "~endtok 3\r\nlate", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = end.parse(c.output);
    // A wrong answer on whether the output was cut stops the test here, and the `continue` leaves
    // out the cut cases, so the values below are read only where both sides have one.
    ASSERT_EQ(got.has_value(), c.length.has_value());
    if (!got) continue;
    EXPECT_EQ(got->length, *c.length);
    EXPECT_EQ(got->status, c.status);
    // The marker line is all that is taken off.
    const size_t line = end.line(c.status).size() + (c.output[got->after - 2] == '\r' ? 1 : 0);
    // `after` is the index just past the marker line. For "60000\n~endtok 0\n" it is 16 with a
    // length of 6, and the 10 bytes between are the size of line(0); a terminal's "\r\n" makes it
    // 11, which the term for '\r' adds.
    EXPECT_EQ(got->after - got->length, line);
  }
  EXPECT_FALSE(other.parse("~endtok 0\n").has_value());
}

TEST(ShellEndMarker, AStreamHoldsBackOnlyWhatMayBeTheMarker) {
  const ShellEnd end("tok");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string shown;  // what reached the sink
    // Each entry is the whole text shown so far, not the new piece, and it is looked up by the
    // chunk's index, so this list needs the same length as `chunks`.
    std::vector<std::string> shown_before_end;  // after each chunk
    std::optional<int> status;
  } cases[] = {
      {"one piece", {"hello\n~endtok 0\n"}, "hello\n", {"hello\n"}, 0},
      {"split across reads", {"hel", "lo\n~e", "ndt", "ok 2", "\n"}, "hello\n",
       {"hel", "hello\n", "hello\n", "hello\n", "hello\n"}, 2},
      {"a marker start that was data", {"a ~en", "d of it\n", "~endtok 0\n"}, "a ~end of it\n",
       {"a ", "a ~end of it\n", "a ~end of it\n"}, 0},
      // A job the command left running writes after the end: it passes,
      // the marker line does not (regression: the marker was shown and the
      // run read as cut).
      {"background output after the end", {"now\n~endtok 0\nla", "te\n"}, "now\nlate\n", {"now\nla", "now\nlate\n"}, 0},
      {"the end in its own read", {"now\n", "~endtok 5\n", "late"}, "now\nlate", {"now\n", "now\n", "now\nlate"}, 5},
      {"the end split, then more", {"~end", "tok 2", "\r", "\nlate\n"}, "late\n", {"", "", "", "late\n"}, 2},
      {"cut: all that arrived is shown", {"12", "34\n~endt"}, "1234\n~endt", {"12", "1234\n"}, std::nullopt},
      {"nothing at all", {}, "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    // The filter passes on what it can rule out as the marker and keeps the rest. From "a ~en" it
    // shows "a " and holds "~en"; the next chunk makes that "~end of it", which cannot be the
    // marker, so the held bytes go out in front of it.
    ShellEndFilter filter(end, [&](std::string_view piece) { shown += piece; });
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      filter.feed(c.chunks[i]);
      EXPECT_EQ(shown, c.shown_before_end[i]) << "after chunk " << i;
    }
    // finish() also releases what is still held: in the cut case "~endt" reaches the sink only
    // here. The final text therefore has to be compared after this call. No status means that no
    // marker was found.
    EXPECT_EQ(filter.finish(), c.status);
    EXPECT_EQ(shown, c.shown);
  }
}

// ---- device conditions on standard error -----------------------------------

TEST(CliBackendStderr, FirstDeviceConditionWins) {
  // Precedence goes by the kind of condition and not by its place in the text: "device offline and
  // device not found" is DeviceNotFound although offline comes first. The quoted serial must not
  // run over a line end, so 'x\n' matches nothing.
  struct Case {
    const char* text;
    std::optional<AdbError::Kind> kind;
  } cases[] = {
      {"error: device not found", AdbError::Kind::DeviceNotFound},
      {"error: device 'R3CN90' not found\n", AdbError::Kind::DeviceNotFound},
      {"error: more than one device/emulator", AdbError::Kind::MultipleDevices},
      {"error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set", AdbError::Kind::Unauthorized},
      {"error: device offline", AdbError::Kind::Offline},
      {"more than one device; device unauthorized", AdbError::Kind::MultipleDevices},
      {"device offline and device not found", AdbError::Kind::DeviceNotFound},
      {"Device Offline", std::nullopt},  // case-sensitive
      {"error: no devices/emulators found", AdbError::Kind::NoDevices},
      {"remote object '/x' does not exist", std::nullopt},
      {"the device 'x\n' not found", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = device_condition_from_stderr(c.text, "S1");
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (got) {
      EXPECT_EQ(got->kind(), *c.kind);
    }
  }
}

// ---- the backend against a fake adb ----------------------------------------

class CliBackendFake : public ::testing::Test {
 protected:
  // `adb` has to be declared before the backends: members are built in the order of their
  // declaration, and both backends take its path. GoogleTest builds a new fixture for each test,
  // so no setting of the fake carries over.
  FakeAdb adb;
  CliBackend unbound{adb.path()};
  CliBackend bound{adb.path(), std::string("SER1")};
};

TEST_F(CliBackendFake, EachOperationRunsItsCommandLine) {
  struct Case {
    const char* name;
    std::function<bool(const AdbBackend&)> call;
    // Shell lines are listed without the marker wrapping. Property names, values and logcat
    // options are single-quoted for the device's shell, and a quote inside is closed, escaped and
    // opened again: ro.x'; reboot becomes 'ro.x'\''; reboot', one word that cannot start a second
    // command.
    Args want;  // after "-s SER1"
  } cases[] = {
      {"execute",
       [](auto& b) {
         return b.execute({"devices", "-l"}).has_value();
       },
       {"devices", "-l"}},
      {"shell", [](auto& b) { return b.shell("ls -la /sdcard").has_value(); }, {"shell", "ls -la /sdcard"}},
      {"getprop",
       [](auto& b) { return b.getprop("ro.x'; reboot").has_value(); },
       {"shell", "getprop 'ro.x'\\''; reboot'"}},
      {"setprop", [](auto& b) { return b.setprop("a b", "$(id)").has_value(); }, {"shell", "setprop 'a b' '$(id)'"}},
      {"push", [](auto& b) { return b.push("in.bin", "/sdcard/x").has_value(); }, {"push", "in.bin", "/sdcard/x"}},
      {"forward", [](auto& b) { return b.forward("tcp:1", "tcp:2").has_value(); }, {"forward", "tcp:1", "tcp:2"}},
      {"reverse", [](auto& b) { return b.reverse("tcp:2", "tcp:1").has_value(); }, {"reverse", "tcp:2", "tcp:1"}},
      {"reboot", [](auto& b) { return b.reboot(std::nullopt).has_value(); }, {"reboot"}},
      {"reboot mode", [](auto& b) { return b.reboot("recovery").has_value(); }, {"reboot", "recovery"}},
      // Only the command line is looked at here; the fake confirms nothing.
      {"connect", [](auto& b) { return b.connect("10.0.0.2:5555").error().text() == "failed to connect to 10.0.0.2:5555"; },
       {"connect", "10.0.0.2:5555"}},
      {"disconnect", [](auto& b) { return b.disconnect(std::nullopt).has_value(); }, {"disconnect"}},
      {"forward_remove_all", [](auto& b) { return b.forward_remove_all().has_value(); }, {"forward", "--remove-all"}},
      {"reverse_remove_all", [](auto& b) { return b.reverse_remove_all().has_value(); }, {"reverse", "--remove-all"}},
      {"pair",
       [](auto& b) { return b.pair("10.0.0.2:37000", "123456").has_value(); },
       {"pair", "10.0.0.2:37000", "123456"}},
      {"tcpip", [](auto& b) { return b.tcpip(5555).has_value(); }, {"tcpip", "5555"}},
      {"usb_mode", [](auto& b) { return b.usb_mode().has_value(); }, {"usb"}},
      {"kill_server", [](auto& b) { return b.kill_server().has_value(); }, {"kill-server"}},
      {"reconnect", [](auto& b) { return b.reconnect().has_value(); }, {"reconnect"}},
      {"wait_for_device", [](auto& b) { return b.wait_for_device("device").has_value(); }, {"wait-for-device"}},
      {"wait_for_device unchecked", [](auto& b) { return b.wait_for_device("Any").has_value(); }, {"wait-for-Any"}},
      {"framebuffer", [](auto& b) { return b.framebuffer().has_value(); }, {"shell", "screencap -p"}},
      {"logcat",
       [](auto& b) {
         return b.logcat({"-d", "-t", "5"}).has_value();
       },
       {"shell", "logcat '-d' '-t' '5'"}},
  };
  // Each call runs twice, without and with a serial. The serial pair has to stand before the
  // subcommand, because adb takes -s as a global option. The reset() between the two keeps the
  // second check from reading the first run's arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adb.reset();
    EXPECT_TRUE(c.call(unbound));
    EXPECT_EQ(adb.args(), c.want);
    adb.reset();
    EXPECT_TRUE(c.call(bound));
    Args with_serial = {"-s", "SER1"};
    with_serial.insert(with_serial.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(adb.args(), with_serial);
  }
}

// adb writes straight into its destination; a pull goes into a private
// folder beside the target and is renamed into place, so a pull that fails
// (here: the fake writes nothing) keeps the old file and leaves no folder.
TEST_F(CliBackendFake, PullGoesThroughAPrivateFolderBesideTheTarget) {
  const std::filesystem::path dir = adb.dir() / "work";
  std::filesystem::create_directories(dir);
  // This is the file a failed pull must leave as it was; its content is read back at the end of
  // each round.
  std::ofstream(dir / "-z") << "old";
  // A remote path with a leading dash is sent as ./-a, which names the same file but cannot be
  // read as an option.
  for (auto [remote, sent] : {std::pair{"/sdcard/a b", "/sdcard/a b"}, std::pair{"-a", "./-a"}}) {
    SCOPED_TRACE(remote);
    adb.reset();
    auto pulled = bound.pull(remote, (dir / "-z").string());
    ASSERT_FALSE(pulled);
    // The fake exits 0 without writing a file, so adb itself seems to have succeeded and the
    // failure comes only from the rename, which finds nothing to move.
    EXPECT_NE(pulled.error().message().find("cannot move the pulled file to"), std::string::npos);
    const Args args = adb.args();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ((Args{args[0], args[1], args[2], args[3]}), (Args{"-s", "SER1", "pull", sent}));
    EXPECT_EQ(std::filesystem::path(args[4]).filename(), "pull");
    // Two levels up from the destination is the target's own folder. That keeps the pulled file
    // and the target on one file system, which a rename needs to replace the target in one step.
    EXPECT_EQ(std::filesystem::path(args[4]).parent_path().parent_path(), dir);
    EXPECT_TRUE(std::filesystem::path(args[4]).parent_path().filename().string().starts_with(".qlix-pull-"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    // One entry, the old file, means the private folder was removed although the pull failed.
    EXPECT_EQ(entries, 1u);
    std::ifstream in(dir / "-z");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  }
}

TEST_F(CliBackendFake, StatQuotesThePathAsOneDeviceWord) {
  adb.set_stdout("644 1024 1700000000\n");
  auto st = unbound.stat("/sdcard/my file;rm -rf x");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*st, (FileStat{0644, 1024, 1700000000}));
  // The format asks for the octal mode, the size in bytes and the modification time in seconds,
  // the three words parse_stat_output expects in that order. The path is one quoted word, so its
  // semicolon does not start an rm.
  EXPECT_EQ(adb.args(), (Args{"shell", "stat -c '%a %s %Y' '/sdcard/my file;rm -rf x'"}));
}

TEST_F(CliBackendFake, TextResultsAndTheirFailures) {
  adb.set_stdout("  value \n");
  // getprop trims blanks and line ends on both sides; shell, below, keeps its line feed.
  EXPECT_EQ(unbound.getprop("p").value(), "value");
  adb.set_stdout("\n");
  EXPECT_EQ(unbound.getprop("p").value(), "");
  adb.set_stdout("bytes\xff\n");
  // 0xFF never occurs in valid UTF-8, so shell() puts the replacement character U+FFFD, the bytes
  // EF BF BD, in its place.
  EXPECT_EQ(unbound.shell("x").value(), "bytes\xEF\xBF\xBD\n");

  // A failure carries standard error, not standard output.
  adb.set_stdout("partial output");
  adb.set_stderr("boom\n");
  adb.set_exit(3);
  // The unary plus turns each lambda without captures into a plain function pointer. Without it
  // every lambda has a type of its own and the braced list could not be iterated.
  for (auto* call : {+[](const CliBackend& b) { return b.execute_string({"x"}); },
                     +[](const CliBackend& b) { return b.logcat({"-d"}); },
                     +[](const CliBackend& b) { return b.connect("1.2.3.4"); },
                     +[](const CliBackend& b) { return b.shell("x"); },
                     +[](const CliBackend& b) { return b.getprop("p"); }}) {
    auto r = call(unbound);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AdbError::Kind::CommandFailed);
    // The line feed of standard error is kept here, while words taken from standard output come
    // trimmed in the checks below.
    EXPECT_EQ(r.error().message(), "ADB command failed: boom\n");
  }
  // With a blank standard error the command's own words on standard output
  // are the reason (monkey, pm): trimmed, and only their end when long.
  adb.set_stderr(" \n");
  adb.set_stdout("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  EXPECT_EQ(unbound.execute_string({"x"}).error().message(),
            "ADB command failed: Failure [DELETE_FAILED_INTERNAL_ERROR]");
  EXPECT_EQ(unbound.uninstall("com.x").error().message(),
            "ADB command failed: uninstall failed: Failure [DELETE_FAILED_INTERNAL_ERROR]");
  adb.set_stdout(std::string(10000, 'x') + "the reason\n");
  const std::string long_text = unbound.execute_string({"x"}).error().text();
  // The output is 10,011 bytes long. Its last 4096 bytes include the final line feed, and trimming
  // that leaves 4095.
  EXPECT_EQ(long_text.size(), 4095u);
  EXPECT_TRUE(long_text.ends_with("the reason"));
  // adb passes the device command's exit status on: `shell` fails on it
  // with the command's words, from standard output when standard error is
  // blank, as it fails on adb's own failure.
  adb.set_stdout("Error: Unknown option: -x\n");
  // The exit status of 3 set further up still applies, so these calls fail even though adb printed
  // something.
  EXPECT_EQ(unbound.shell("x").error().text(), "Error: Unknown option: -x");
  adb.set_stdout("");
  adb.set_stderr("ls: /nope: No such file or directory\n");
  EXPECT_EQ(unbound.shell("x").error().text(), "ls: /nope: No such file or directory\n");
  adb.set_stderr("error: closed\n");
  EXPECT_EQ(unbound.shell("x").error().message(), "ADB command failed: error: closed\n");
  adb.set_stdout("partial output");
  adb.set_stderr("boom\n");

  // adb may exit 0 on a refused connection: only its confirmation counts.
  adb.set_exit(0);
  adb.set_stderr("");
  for (const std::string said : {"failed to connect to '10.0.0.2:5555': Connection refused",
                                  "cannot connect to 10.0.0.2:5555: No route to host (113)"}) {
    adb.set_stdout(said + "\n");
    EXPECT_EQ(unbound.connect("10.0.0.2:5555").error().text(), said);
  }
  for (const char* said : {"connected to 10.0.0.2:5555\n", "already connected to 10.0.0.2:5555\n"}) {
    adb.set_stdout(said);
    // A success returns adb's answer as it came, with the line feed; the refusals above come
    // without it.
    EXPECT_EQ(unbound.connect("10.0.0.2:5555").value(), said);
  }
  // The failing answer is set again so that execute() is judged on the same output and status that
  // made the calls above fail.
  adb.set_stdout("partial output");
  adb.set_stderr("boom\n");
  adb.set_exit(3);

  // `execute` reports the status instead.
  auto out = unbound.execute({"x"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 3);
  EXPECT_EQ(out->stdout_data, "partial output");
  EXPECT_EQ(out->stderr_data, "boom\n");
}

TEST_F(CliBackendFake, AShellStreamCutBeforeItsMarkedEndFails) {
  // adb exits 0 with the fragment that arrived; the missing marker is the cut.
  adb.set_stdout("12");
  // Without the marker, "12" looks like a complete answer to a settings query, and the exit status
  // of 0 agrees with it.
  adb.set_cut();
  auto got = unbound.shell("settings get system screen_off_timeout");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("may be incomplete"), std::string::npos) << got.error().text();
  EXPECT_FALSE(unbound.getprop("p").has_value());
  EXPECT_FALSE(unbound.stat("/x").has_value());
  // A command that only changes something has to fail too: with the end missing, nobody can tell
  // whether the setting was written.
  EXPECT_FALSE(shell_checked(unbound, "settings put system a 1").has_value());
  auto out = unbound.execute({"shell", "pidof", "perfetto"});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->cut);
  // The device command's own status did not arrive, so 255 is reported for it; adb's 0 would read
  // as success.
  EXPECT_EQ(out->status, 255);
  EXPECT_EQ(out->stdout_data, "12");
  EXPECT_EQ(out->stderr_data, kCutNote);
  // A stream shown as it arrives shows the fragment and ends cut.
  std::string shown, said;
  // The sinks write into `shown` and `said` and serve several streams below, so both strings are
  // cleared before the next comparison.
  OutputSinks sinks{[&](std::string_view c) { shown += c; }, [&](std::string_view c) { said += c; }};
  auto end = unbound.shell_stream("x", sinks);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->cut);
  EXPECT_EQ(end->status, 255);
  EXPECT_EQ(shown, "12");
  EXPECT_EQ(said, kCutNote);

  // With its end the status is the device command's, and the marker line
  // reaches no caller.
  adb.reset();
  adb.set_stdout("60000\n");
  EXPECT_EQ(unbound.shell("x").value(), "60000\n");
  // After reset() the fake sends the marker again. The caller gets the 6 bytes of "60000\n", and
  // the marker line behind them has been taken off.
  EXPECT_EQ(unbound.execute({"shell", "x"})->stdout_data, "60000\n");
  shown.clear();
  said.clear();
  end = unbound.shell_stream("x", sinks);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->cut);
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(shown, "60000\n");
  EXPECT_EQ(said, "");
  adb.set_exit(4);
  out = unbound.execute({"shell", "x"});
  EXPECT_EQ(out->status, 4);
  EXPECT_FALSE(out->cut);
  EXPECT_EQ(unbound.shell_stream("x", sinks)->status, 4);
  // Binary output keeps every byte before the marker.
  adb.reset();
  constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0IEND\xae\x42\x60\x82";
  // The explicit length keeps the NUL bytes inside; a constructor from the plain pointer would
  // stop at the first one. The minus one drops only the literal's own terminator. The bytes also
  // catch text handling: 0x89 alone is not valid UTF-8, and "\r\n" would not survive a line end
  // conversion.
  const std::string png(kPng, sizeof kPng - 1);
  adb.set_stdout(png);
  EXPECT_EQ(unbound.framebuffer().value(), png);
  // Commands that are not device shell lines are not marked.
  adb.set_cut();
  EXPECT_TRUE(unbound.execute_string({"devices"}).has_value());
}

// The package goes to the device as a copy and the package manager's own
// line installs it, with its end marked, so a stream cut before the end is
// told from its answer; the copy is removed on every path. Uninstall runs
// the package manager's line the same way.
TEST_F(CliBackendFake, InstallAndUninstallRunThePackageManagerWithTheirEndsMarked) {
  const std::filesystem::path dir = adb.dir() / "work";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "-r.apk") << "apk";
  // The working folder is the package's while this test runs.
  struct InFolder {
    // Member initialisers run before the constructor's body, so this reads the folder that was
    // current before the change.
    std::filesystem::path old = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& d) { std::filesystem::current_path(d); }
    ~InFolder() {
      // The error_code form does not throw when the change fails; an exception out of a destructor
      // would end the program.
      std::error_code ec;
      std::filesystem::current_path(old, ec);
    }
  } in_folder(dir);
  struct Case {
    const char* name;
    // What the package manager answers. Neither its words nor its status is enough alone:
    // "Failure" with status 0 is still refused, and "Success" without the marked end is no
    // success.
    const char* said;
    int exit;
    bool cut;
    const char* failure;  // "" when it installs
  } cases[] = {
      {"installed", "Success\n", 0, false, ""},
      {"refused", "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", 1, false,
       "ADB command failed: install failed: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
      {"refused with status 0", "Failure [INSTALL_FAILED_X]\n", 0, false,
       "ADB command failed: install failed: Failure [INSTALL_FAILED_X]"},
      // What a cut left reads as no answer, not as the package manager's.
      {"cut", "12", 0, true, "ADB command failed: install failed: qlix: the device output may be incomplete"},
      {"cut after its success line", "Success\n", 0, true,
       "ADB command failed: install failed: qlix: the device output may be incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adb.reset();
    // Lets the folder and copy steps succeed, so the output and status set below count for the
    // package manager's line. Otherwise an exit status of 1 would already stop the install at the
    // push.
    adb.set_copies_succeed();
    adb.set_stdout(c.said);
    adb.set_exit(c.exit);
    if (c.cut) adb.set_cut();
    auto r = bound.install("-r.apk");
    if (*c.failure) {
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, so the message may go on after the expected words.
      EXPECT_EQ(r.error().message().substr(0, std::string(c.failure).size()), c.failure);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    // The copy goes into a folder of the install's own, which goes after.
    const auto runs = adb.runs();
    // Folder, copy, install and removal make four runs in each case, also when the install is
    // refused or cut.
    ASSERT_EQ(runs.size(), 4u);
    std::smatch made;
    ASSERT_EQ(runs[0].size(), 4u);
    // The folder's name differs from run to run, so it is taken from the first command and then
    // required in the other three. mkdir without -p fails on a folder that already exists, so the
    // copy cannot land in one that was there before.
    ASSERT_TRUE(std::regex_match(runs[0][3], made, std::regex("mkdir '(/data/local/tmp/qlix-[0-9a-f]{32})'")))
        << runs[0][3];
    const std::string folder = made[1];
    // The package is sent as ./-r.apk, because a bare -r.apk would read as an option of push.
    EXPECT_EQ(runs, (std::vector<Args>{{"-s", "SER1", "shell", "mkdir '" + folder + "'"},
                                       {"-s", "SER1", "push", "./-r.apk", folder + "/-r.apk"},
                                       {"-s", "SER1", "shell", "pm install '" + folder + "/-r.apk'"},
                                       {"-s", "SER1", "shell", "rm -rf '" + folder + "'"}}));
  }
  // The options go to the package manager; the command line's own form
  // answers as it ran.
  adb.reset();
  adb.set_copies_succeed();
  adb.set_stdout("Success\n");
  // execute() turns an `install` command line into the same four steps, with the options quoted
  // one by one in front of the package.
  auto out = unbound.execute({"install", "-r", "-g", "./-r.apk"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_data, "Success\n");
  ASSERT_EQ(adb.runs().size(), 4u);
  // The unbound backend sends no serial pair, so the shell line is word 1 of a run here and not
  // word 3 as above.
  EXPECT_TRUE(std::regex_match(adb.runs()[2][1],
                               std::regex("pm install '-r' '-g' '/data/local/tmp/qlix-[0-9a-f]{32}/-r\\.apk'")))
      << adb.runs()[2][1];
  // A copy that fails installs nothing, and its folder goes.
  adb.reset();
  // Here only the commands for the folder succeed, so the push meets the failure set below.
  adb.set_scratch_succeeds();
  adb.set_stderr("adb: error: failed to copy\n");
  adb.set_exit(1);
  auto copy_failed = unbound.install("-r.apk");
  ASSERT_FALSE(copy_failed.has_value());
  EXPECT_EQ(copy_failed.error().message(), "ADB command failed: push failed: adb: error: failed to copy\n");
  const auto failed_runs = adb.runs();
  // Three runs: folder, push, removal. No `pm install` follows a failed copy.
  ASSERT_EQ(failed_runs.size(), 3u);
  EXPECT_EQ(failed_runs[1][0], "push");
  EXPECT_TRUE(failed_runs[2][1].starts_with("rm -rf '/data/local/tmp/qlix-")) << failed_runs[2][1];
  // A folder is no package: refused before anything runs.
  adb.reset();
  std::filesystem::create_directories("folder.apk");
  auto folder_refused = unbound.install("folder.apk");
  ASSERT_FALSE(folder_refused.has_value());
  EXPECT_EQ(folder_refused.error().message(), "ADB command failed: folder.apk is not a regular file");
  EXPECT_FALSE(adb.ran());
  auto missing = unbound.install("nowhere.apk");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ADB command failed: APK file not found: nowhere.apk");

  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "uninstall cut" : "uninstall");
    adb.reset();
    adb.set_stdout("Success\n");
    if (cut) adb.set_cut();
    // The fake says "Success" and exits 0 in both rounds; the missing marker alone makes the
    // difference.
    auto removed = bound.uninstall("com.x");
    EXPECT_EQ(removed.has_value(), !cut);
    if (cut) {
      EXPECT_NE(removed.error().message().find("may be incomplete"), std::string::npos);
    }
    EXPECT_EQ(adb.runs(), (std::vector<Args>{{"-s", "SER1", "shell", "pm uninstall 'com.x'"}}));
  }
}

TEST_F(CliBackendFake, LabelledFailuresNameTheStep) {
  adb.set_stderr("adb: error: remote object '/nope' does not exist\n");
  adb.set_exit(1);
  struct Case {
    std::function<AdbResult<void>(const CliBackend&)> call;
    // The step's name as it stands in the message, with its option where two operations share a
    // subcommand, as in "forward" and "forward --remove-all".
    const char* label;
  } cases[] = {
      {[](auto& b) { return b.pull("/nope", "x"); }, "pull"},
      {[](auto& b) { return b.push("x", "/nope"); }, "push"},
      {[](auto& b) { return b.uninstall("com.x"); }, "uninstall"},
      {[](auto& b) -> AdbResult<void> {
         // The table's type is AdbResult<void>, so this lambda carries over only forward()'s error
         // and drops what a success would return.
         if (auto r = b.forward("tcp:1", "tcp:2"); !r) return tl::unexpected(r.error());
         return {};
       },
       "forward"},
      {[](auto& b) { return b.reverse("tcp:1", "tcp:2"); }, "reverse"},
      {[](auto& b) { return b.forward_remove_all(); }, "forward --remove-all"},
      {[](auto& b) { return b.reverse_remove_all(); }, "reverse --remove-all"},
      {[](auto& b) { return b.pair("1.2.3.4:5", "111111"); }, "pair"},
      {[](auto& b) { return b.tcpip(5555); }, "tcpip"},
      {[](auto& b) { return b.usb_mode(); }, "usb"},
      {[](auto& b) { return b.kill_server(); }, "kill-server"},
      {[](auto& b) { return b.reconnect(); }, "reconnect"},
      {[](auto& b) { return b.wait_for_device("device"); }, "wait-for-device"},
      // Regression: a failed reboot used to be reported as success.
      {[](auto& b) { return b.reboot(std::nullopt); }, "reboot"},
      {[](auto& b) { return b.framebuffer().map([](auto&&) {}); }, "screencap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.call(unbound);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("ADB command failed: ") + c.label +
                                       " failed: adb: error: remote object '/nope' does not exist\n");
  }
}

TEST_F(CliBackendFake, ACopyThatShowedOnlyItsProgressIsNamedAsEndedEarly) {
  // A transfer cut short: adb prints where it was and exits 1.
  adb.set_stderr("[ 10%] /data/local/tmp/perf.data\r[ 20%] /data/local/tmp/perf.data\n");
  adb.set_exit(1);
  // Standard error holds only progress marks, separated by a carriage return, and they give no
  // reason. The message then states the exit status instead of repeating "[ 20%]".
  EXPECT_EQ(unbound.pull("/data/local/tmp/perf.data", (adb.dir() / "out").string()).error().text(),
            "pull failed: adb ended before the transfer was complete, with status 1 and without saying why");
  adb.set_stdout("adb: error: failed to copy 'x' to '/y': remote No space left on device\n");
  // The progress text is still set on standard error; the reason on standard output wins over it
  // and loses its line feed.
  EXPECT_EQ(unbound.push((adb.dir() / "adb").string(), "/y").error().text(),
            "push failed: adb: error: failed to copy 'x' to '/y': remote No space left on device");
}

TEST_F(CliBackendFake, ARebootTheDeviceAnsweredIsRefused) {
  // Regression: the adb program prints what a device that did not reboot
  // answered and exits 0; that read as a reboot. A reboot says nothing.
  ASSERT_TRUE(unbound.reboot(std::nullopt).has_value());
  adb.set_stdout("reboot failed: Operation not permitted\n");
  // The exit status is still 0, so the words on standard output are the only sign of the refusal,
  // and the message passes them on, trimmed.
  auto r = unbound.reboot("recovery");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "ADB command failed: reboot failed: the device did not reboot; it answered: reboot failed: Operation not "
            "permitted");
}

TEST_F(CliBackendFake, DeviceConditionsWinOverExitStatus) {
  // Success status, but adb says the device is offline.
  adb.set_stderr("error: device offline\n");
  auto r = unbound.shell("true");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdbError::Kind::Offline);

  adb.set_stderr("error: device 'SER1' not found\n");
  adb.set_exit(1);
  // execute() hands back an ordinary nonzero status as a result, but a device condition makes it
  // fail with an error.
  auto nf = bound.execute({"shell", "true"});
  ASSERT_FALSE(nf.has_value());
  // The text is built from the condition and the backend's serial, not from adb's words. A backend
  // without a serial leaves that place empty, which is why the message further down ends in a
  // blank.
  EXPECT_EQ(nf.error().message(), "Device not found: SER1");
  adb.set_stderr("error: device not found\n");
  auto unbound_nf = unbound.reboot(std::nullopt);
  ASSERT_FALSE(unbound_nf.has_value());
  EXPECT_EQ(unbound_nf.error().message(), "Device not found: ");

  // A copy's refusal comes on standard output.
  adb.reset();
  adb.set_stdout("adb: error: failed to get feature set: no devices/emulators found\n");
  adb.set_exit(1);
  // Both calls run while the list is built, before the first check, and meet the same answer of
  // the fake.
  for (const AdbResult<void>& refused :
       {unbound.push("in.bin", "/sdcard/x"), unbound.pull("/sdcard/x", (adb.dir() / "out.bin").string())}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AdbError::Kind::NoDevices);
  }
}

TEST_F(CliBackendFake, StreamedStandardErrorPassesUnlessItIsARefusal) {
  // What cannot become adb's own refusal reaches the sink while adb still
  // runs (it then sleeps for half a minute), without waiting for a line
  // feed; so does the start of a refusal that stops growing. A refusal is
  // the error of its condition and never reaches the sink.
  struct Case {
    const char* stderr_text;
    std::optional<AdbError::Kind> refused;
  } cases[] = {
      {"progress", std::nullopt},
      {"err", std::nullopt},
      {"error: device", std::nullopt},
      {"error: closed", std::nullopt},
      {"error: device offline\n", AdbError::Kind::Offline},
      {"error: device 'SER1' not found", AdbError::Kind::DeviceNotFound},
      {"adb: error: more than one device/emulator\n", AdbError::Kind::MultipleDevices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    adb.reset();
    adb.set_stderr(c.stderr_text);
    if (c.refused) {
      adb.set_exit(1);
      adb.set_cut();  // a refused command never ran: it has no marked end
    } else {
      // The fake stays alive for 30 seconds after writing, so text that was held back until the
      // program's end would arrive too late for the check in the sink.
      adb.set_sleep(30);
    }
    std::stop_source stop;
    std::string shown;
    bool while_running = false;
    OutputSinks sinks;
    sinks.err = [&](std::string_view chunk) {
      shown.append(chunk);
      // The text may come in pieces, so the sink waits for its full length. The check on the stop
      // request makes sure that `while_running` is taken once, at the moment the text is complete.
      if (shown.size() >= std::string_view(c.stderr_text).size() && !stop.stop_requested()) {
        while_running = !testsupport::process_gone(adb.pid());
        stop.request_stop();
      }
    };
    // No time limit is set: where text is let through, the stop request from the sink is what ends
    // the long sleep. The result of such a stopped run is not judged.
    auto r = bound.shell_stream("x", sinks, OpLimits{stop.get_token(), std::nullopt});
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.refused);
      EXPECT_EQ(shown, "");
    } else {
      EXPECT_EQ(shown, c.stderr_text);
      EXPECT_TRUE(while_running);
    }
  }
}

TEST_F(CliBackendFake, SignalEndIsAFailureStatus) {
  adb.set_signal(SIGTERM);
  auto out = unbound.execute({"x"});
  ASSERT_TRUE(out.has_value());
  // The shell convention for a child ended by a signal: 128 plus its number. SIGTERM is 15, which
  // gives 143, so the end cannot be taken for a success.
  EXPECT_EQ(out->status, 128 + SIGTERM);
  EXPECT_FALSE(out->success());
  EXPECT_FALSE(unbound.shell("x").has_value());
}

TEST_F(CliBackendFake, SerialThatLooksLikeAnOptionIsRefused) {
  // -H is a global option of adb that names the server's host. The serial is checked before a
  // process is started, which ran() confirms below.
  CliBackend dash(adb.path(), std::string("-H"));
  auto r = dash.shell("id");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ADB command failed: Invalid device serial: -H (a serial cannot begin with '-')");
  EXPECT_FALSE(adb.ran());
}

TEST_F(CliBackendFake, ValuesThatLookLikeOptionsAreRefused) {
  // Each case puts a value with a leading dash where an operand belongs; `-k`, for one, would tell
  // adb's uninstall to keep the app's data.
  struct Case {
    const char* name;
    std::function<AdbResult<void>(const CliBackend&)> call;
  } cases[] = {
      {"uninstall", [](auto& b) { return b.uninstall("-k"); }},
      {"forward",
       [](auto& b) -> AdbResult<void> {
         if (auto r = b.forward("--no-rebind", "tcp:1"); !r) return tl::unexpected(r.error());
         return {};
       }},
      {"reverse", [](auto& b) { return b.reverse("tcp:1", "-x"); }},
      {"connect", [](auto& b) { return b.connect("-x").map([](auto&&) {}); }},
      {"disconnect", [](auto& b) { return b.disconnect("-x").map([](auto&&) {}); }},
      {"pair", [](auto& b) { return b.pair("1.2.3.4:5", "-1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a run left over from an earlier case could make ran() true.
    adb.reset();
    auto r = c.call(unbound);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AdbError::Kind::CommandFailed);
    EXPECT_FALSE(adb.ran());
  }
}

TEST_F(CliBackendFake, PairingCodeIsNeverLogged) {
  LogCapture log;
  // The fake repeats the code in its answer, so logging the failure's text would reveal it just as
  // logging the command line would.
  adb.set_stderr("Failed: wrong password 918273\n");
  adb.set_exit(1);
  auto r = unbound.pair("10.0.0.2:37000", "918273");
  ASSERT_FALSE(r.has_value());
  // adb still gets the real code; it is replaced only in the logged line.
  EXPECT_EQ(adb.args(), (Args{"pair", "10.0.0.2:37000", "918273"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Executing ADB command: \"" + adb.path().string() +
                      "\" [\"pair\", \"10.0.0.2:37000\", \"<redacted>\"]"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("918273"), std::string::npos) << text;
}

TEST_F(CliBackendFake, CommandLineIsLoggedWithoutTheSerialPair) {
  LogCapture log;
  ASSERT_TRUE(bound.shell("echo \"hi\"").has_value());
  // The backend is bound to SER1, yet the logged list begins with "shell". Quotes inside a word
  // are escaped with a backslash.
  EXPECT_NE(
      log.text().find("debug Executing ADB command: \"" + adb.path().string() + "\" [\"shell\", \"echo \\\"hi\\\"\"]"),
      std::string::npos)
      << log.text();
}

TEST_F(CliBackendFake, TimeLimitKillsAndReapsTheChild) {
  adb.set_sleep(30);
  const auto start = Clock::now();
  auto r = unbound.shell("sleep", OpLimits{{}, 300ms});
  // 300 ms is the limit and 30 seconds the sleep; ten seconds leaves room for a slow machine and
  // still rules out a run to the end.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdbError::Kind::IoError);
  EXPECT_EQ(r.error().io()->code(), std::errc::timed_out);
  // Checked right after the return: killing the child is not enough, it also has to be waited for,
  // or it would remain as a zombie.
  EXPECT_TRUE(testsupport::process_gone(adb.pid()));
}

TEST_F(CliBackendFake, StopRequestKillsAndReapsTheChild) {
  adb.set_sleep(30);
  std::stop_source stop;
  // Declared after `stop`, so on leaving the scope it is joined before the stop source is
  // destroyed.
  std::jthread stopper([&] {
    // Gives the child time to start, so that the request meets a running adb.
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto r = unbound.pull("/x", "y", OpLimits{stop.get_token(), std::nullopt});
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  // The code tells a stop from a time limit: operation_canceled here, timed_out in the test above.
  EXPECT_EQ(r.error().io()->code(), std::errc::operation_canceled);
  EXPECT_TRUE(testsupport::process_gone(adb.pid()));
}

TEST(CliBackend, MissingExecutableIsAnIoError) {
  CliBackend backend("/nonexistent/qlix-test/adb");
  auto r = backend.shell("true");
  ASSERT_FALSE(r.has_value());
  // A program that cannot be started is an operating system error that keeps its code, unlike a
  // command that ran and failed, which is CommandFailed.
  EXPECT_EQ(r.error().kind(), AdbError::Kind::IoError);
  EXPECT_EQ(r.error().io()->code(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(r.error().message().starts_with("IO error: ")) << r.error().message();
}

TEST(CliBackend, WithDeviceMakesAnIndependentBoundCopy) {
  CliBackend a("/usr/bin/adb", std::string("A"));
  std::unique_ptr<AdbBackend> b = a.with_device("B");
  // with_device() returns a new object and leaves the serial of the one it is called on as it was.
  EXPECT_EQ(a.device_id(), "A");
  EXPECT_EQ(b->device_id(), "B");
  EXPECT_EQ(b->debug(), "CliBackend { adb_path: \"/usr/bin/adb\", device_id: Some(\"B\") }");
  EXPECT_EQ(CliBackend("adb").debug(), "CliBackend { adb_path: \"adb\", device_id: None }");
}

}  // namespace
}  // namespace qlix_lib::adb
