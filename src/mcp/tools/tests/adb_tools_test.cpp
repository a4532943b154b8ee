// The device log and screenshot tool requests: reading and defaults, the
// logcat argument words, and the stream collector against pipes and a fake
// adb that logs forever.
#include "mcp/tools/adb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "adb/cli_backend.h"

namespace {

namespace adbt = qlix_lib::mcp::tools::adb;
namespace fields = qlix_lib::tools::fields;
using Words = std::vector<std::string>;
using nlohmann::json;

// A failed decode is recorded with its input and the default record is returned, so the caller's
// further checks still run. EXPECT is used because gtest's ASSERT macros need a function returning
// void. Text that is not JSON throws from json::parse before any of this.
template <typename R>
R decode_ok(const char* text) {
  auto r = fields::decode<R>(json::parse(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : R{};
}

// A decode that succeeds unexpectedly gives "(decoded)", which matches no expected message, so the
// comparison fails and shows why.
template <typename R>
std::string decode_error(const char* text) {
  auto r = fields::decode<R>(json::parse(text));
  return r ? std::string("(decoded)") : r.error().message();
}

TEST(AdbToolRequests, DefaultsAndReaderErrors) {
  const auto get = decode_ok<adbt::GetLogcatRequest>("{}");
  EXPECT_EQ(get.lines, 1000u);
  EXPECT_FALSE(get.clear);
  EXPECT_TRUE(get.filters.empty());
  // One set field is enough to make the whole expression true. The optionals are tested for
  // presence, not value, so a pid of 0 would count as set too.
  EXPECT_FALSE(get.tag || get.level || get.package || get.pid || get.format || get.buffer || get.regex);
  EXPECT_EQ(decode_ok<adbt::StreamLogcatRequest>("{}").duration_seconds, 10u);
  const auto shot = decode_ok<adbt::TakeScreenshotRequest>("{}");
  EXPECT_EQ(shot.width, 1024u);
  EXPECT_EQ(shot.height, 1024u);
  EXPECT_EQ(shot.method, "zeltcam");

  struct Case {
    const char* args;
    const char* error;
  };
  // Fields with a default refuse null: leaving the key out is the way to get the default.
  // 4294967296 is 2^32, one above the largest u32, and must be an error instead of wrapping to 0.
  const Case cases[] = {
      {R"({"lines":null})", "invalid type: null, expected u32"},
      {R"({"clear":null})", "invalid type: null, expected a boolean"},
      {R"({"lines":-1})", "invalid value: integer -1, expected u32"},
      {R"({"lines":4294967296})", "invalid value: integer 4294967296, expected u32"},
      {R"({"lines":1.5})", "invalid type: floating point 1.5, expected u32"},
      {R"({"filters":"Unity:W"})", "invalid type: string \"Unity:W\", expected a sequence"},
      {R"({"pid":"12"})", "invalid type: string \"12\", expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(decode_error<adbt::GetLogcatRequest>(c.args), c.error);
  }
  EXPECT_EQ(decode_error<adbt::TakeScreenshotRequest>(R"({"method":null})"), "invalid type: null, expected a string");
  // An optional field, unlike a defaulted one, reads null as absent.
  EXPECT_EQ(decode_ok<adbt::GetLogcatRequest>(R"({"pid":null,"tag":null})").pid, std::nullopt);
}

TEST(AdbToolRequests, SchemasCarryDefaultsAndRequireNothing) {
  const auto s = fields::schema<adbt::GetLogcatRequest>();
  EXPECT_EQ(s["title"], "GetLogcatRequest");
  EXPECT_EQ(s["description"], "Request parameters for get_device_logcat.");
  // Each field is either optional or has a default, so the key is missing altogether, not present
  // as an empty list.
  EXPECT_FALSE(s.contains("required"));
  EXPECT_EQ(s["properties"]["lines"]["default"], 1000);
  EXPECT_EQ(s["properties"]["clear"]["default"], false);
  EXPECT_EQ(s["properties"]["filters"]["default"], json::array());
  // An optional field shows no default, not even null.
  EXPECT_FALSE(s["properties"]["tag"].contains("default"));
  EXPECT_EQ(fields::schema<adbt::StreamLogcatRequest>()["properties"]["duration_seconds"]["default"], 10);
  EXPECT_EQ(fields::schema<adbt::TakeScreenshotRequest>()["properties"]["method"]["default"], "zeltcam");
  // Compared as text, so the order of the fields and the spacing are fixed along with the values.
  EXPECT_EQ(fields::telemetry_json(adbt::TakeScreenshotRequest{}),
            R"({"width":1024,"height":1024,"method":"zeltcam"})");
}

TEST(AdbToolRequests, LogcatArgumentWords) {
  struct Case {
    const char* name;
    const char* args;
    Words dump;  // build_logcat_args
  };
  // A tag without a level gets V, and a tag also brings "*:S" to silence everything else, while a
  // level alone becomes "*:W". Entries in `filters` are split into words, and a bare "Net" becomes
  // "Net:V", but they add no "*:S" of their own.
  const Case cases[] = {
      {"empty", "{}", {"-d", "-t", "1000"}},
      {"zero lines", R"({"lines":0})", {"-d", "-t", "0"}},
      {"tag and level", R"({"tag":"Unity","level":"W"})", {"-d", "-t", "1000", "Unity:W", "*:S"}},
      {"tag alone", R"({"tag":"Unity"})", {"-d", "-t", "1000", "Unity:V", "*:S"}},
      {"level word alone", R"({"level":"warning"})", {"-d", "-t", "1000", "*:W"}},
      {"filters split at white space",
       R"({"filters":["Unity:W ActivityManager:I","Net"]})",
       {"-d", "-t", "1000", "Unity:W", "ActivityManager:I", "Net:V"}},
      {"format in mixed case", R"({"format":"ThreadTime"})", {"-d", "-t", "1000", "-v", "threadtime"}},
      {"buffer, pid, regex before filters",
       R"({"buffer":"crash","pid":1234,"regex":"E/","tag":"T"})",
       {"-d", "-t", "1000", "-b", "crash", "--pid", "1234", "-e", "E/", "T:V", "*:S"}},
      {"package needs the device", R"({"package":"com.x"})", {"-d", "-t", "1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder returns a value or an error, and an error never equals the expected words, so no
    // separate success check is needed.
    EXPECT_EQ(adbt::build_logcat_args(decode_ok<adbt::GetLogcatRequest>(c.args)), c.dump);
    // The stream form is the same without "-d", "-t" N (lines is not a
    // stream field, so a case setting it only changes the dump).
    Words stream(c.dump.begin() + 3, c.dump.end());
    // The same JSON is read as a stream request, so this also relies on the reader ignoring
    // "lines", a key that record does not have. For "tag alone" the first three words "-d", "-t",
    // "1000" fall away and "Unity:V", "*:S" remain.
    EXPECT_EQ(adbt::build_stream_logcat_args(decode_ok<adbt::StreamLogcatRequest>(c.args)), stream);
  }
  // The process found for the package is the pid filter.
  EXPECT_EQ(adbt::build_logcat_args(decode_ok<adbt::GetLogcatRequest>(R"({"package":"com.x"})"), 77u),
            (Words{"-d", "-t", "1000", "--pid", "77"}));
}

TEST(AdbToolRequests, LogcatValuesLogcatCannotTakeAreInvalidArguments) {
  struct Case {
    const char* args;
    const char* message;
  };
  // Some messages are given only up to the part that matters. In the "Foo:Q *:S" case the error
  // has to name the one bad word, not the whole entry.
  const Case cases[] = {
      {R"({"level":"Z"})",
       "Invalid argument: level: Invalid log priority 'Z'. Valid values: V, D, I, W, E, F, S (or verbose, debug, "
       "info, warning, error, fatal, silent)"},
      {R"({"tag":"ActivityManager","level":"bogus"})", "Invalid argument: level: Invalid log priority 'bogus'."},
      {R"({"filters":["Foo:Q *:S"]})", "Invalid argument: filter 'Foo:Q': Invalid priority in filter: "},
      {R"({"filters":["a:b:c"]})", "Invalid argument: filter 'a:b:c': "},
      {R"({"format":"nosuch"})",
       "Invalid argument: Unknown log format 'nosuch'. Valid values: brief, long, process, raw, tag, thread, "
       "threadtime, time"},
      {R"({"buffer":"nosuch"})",
       "Invalid argument: Unknown log buffer 'nosuch'. Valid values: main, system, crash, radio, events, all, default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto dump = adbt::build_logcat_args(decode_ok<adbt::GetLogcatRequest>(c.args));
    ASSERT_FALSE(dump.has_value());
    EXPECT_EQ(dump.error().kind(), adbt::AdbError::Kind::InvalidArgument);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dump.error().message().rfind(c.message, 0), 0u) << dump.error().message();
    auto stream = adbt::build_stream_logcat_args(decode_ok<adbt::StreamLogcatRequest>(c.args));
    ASSERT_FALSE(stream.has_value());
    // Both builders must refuse a value in the same words, so an agent sees one message whichever
    // tool it called.
    EXPECT_EQ(stream.error().message(), dump.error().message());
  }
}

// ---- the stream collector over pipes ----------------------------------------------------------

struct Pipe {
  // The object owns both ends; -1 marks an end that is not open.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  // close_write() may already have run in the test; it leaves `w` at -1, so this second call does
  // nothing.
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  // write() may accept only part of the data, so the loop sends the rest. On a full pipe it blocks
  // until someone reads, which the standard error test below depends on.
  void write(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::write(w, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closing the only write end is what gives the reader its end of file. Tests that leave it open
  // need another reason for the collector to stop.
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

using std::chrono::milliseconds;

TEST(StreamCollector, LinesLossyUtf8AndTheLastLineOfAnEndedStream) {
  Pipe out;
  // Covers four cases at once: a CR LF ending, two bytes that are not UTF-8, a plain line, and a
  // last line without a line feed. The space after \xfe also ends the hex escape.
  out.write("first\r\nbad \xff\xfe bytes\nthird\nno line feed");
  out.close_write();
  const auto got = adbt::collect_stream(out.r, -1, milliseconds(5000), {}, {});
  // The CR is gone, each bad byte has become its own U+FFFD (EF BF BD), and the unfinished last
  // line has gained a line feed.
  EXPECT_EQ(got.text, "first\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nthird\nno line feed\n");
  EXPECT_EQ(got.lines, 4u);
  EXPECT_FALSE(got.truncated);
}

TEST(StreamCollector, TheDurationEndsAnOpenStream) {
  Pipe out;
  out.write("a\nb\n");
  const auto start = std::chrono::steady_clock::now();
  // The write end stays open, so no end of file comes and only the 300 ms can end the call.
  const auto got = adbt::collect_stream(out.r, -1, milliseconds(300), {}, {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.text, "a\nb\n");
  // The lower bound leaves 10 ms for timer rounding; the upper one is wide so that a busy machine
  // does not fail the test.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
}

TEST(StreamCollector, LineAndByteBoundsCutAndSaySo) {
  {
    Pipe out;
    for (int i = 0; i < 10; ++i) out.write("line\n");
    adbt::StreamLimits limits;
    // Ten lines are waiting and three may be kept, so the cut falls exactly after the third.
    limits.max_lines = 3;
    const auto got = adbt::collect_stream(out.r, -1, milliseconds(5000), limits, {});
    EXPECT_EQ(got.text, "line\nline\nline\n");
    EXPECT_TRUE(got.truncated);
  }
  {
    Pipe out;
    out.write("0123456789\n0123456789\n");
    adbt::StreamLimits limits;
    // Each line is 11 bytes with its feed. The first fits into 15, the second would make 22, so it
    // is dropped whole and not cut after four bytes.
    limits.max_bytes = 15;
    const auto got = adbt::collect_stream(out.r, -1, milliseconds(5000), limits, {});
    EXPECT_EQ(got.text, "0123456789\n");
    EXPECT_TRUE(got.truncated);
  }
  {
    // One endless line longer than the bound.
    Pipe out;
    out.write(std::string(100, 'x'));
    adbt::StreamLimits limits;
    // 100 bytes without a line feed pass the bound of 50 before any line is complete. No part of
    // the line is returned, but the cut is still reported.
    limits.max_bytes = 50;
    const auto got = adbt::collect_stream(out.r, -1, milliseconds(5000), limits, {});
    EXPECT_EQ(got.text, "");
    EXPECT_TRUE(got.truncated);
  }
}

TEST(StreamCollector, DrainsStandardErrorSoTheWriterNeverBlocks) {
  Pipe out, err;
  // Far more than a pipe holds: the writer blocks unless the collector reads it.
  std::thread writer([&] {
    // This is 1048576 bytes, and the line on standard output is written only after all of them
    // have been taken. If the collector left this pipe unread, the writer would stay blocked here
    // and the join below would hang.
    err.write(std::string(1 << 20, 'e'));
    out.write("after the noise\n");
    out.close_write();
  });
  const auto got = adbt::collect_stream(out.r, err.r, milliseconds(10000), {}, {});
  // The thread uses both pipes by reference, so it must end before they are destroyed.
  writer.join();
  EXPECT_EQ(got.text, "after the noise\n");
}

TEST(StreamCollector, AStopRequestEndsReading) {
  Pipe out;
  std::stop_source stop;
  // The pipe stays open and empty, so before the 10 seconds are over only this request can end the
  // call.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(150));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The result is not looked at; what counts is how soon the call returns.
  adbt::collect_stream(out.r, -1, milliseconds(10000), {}, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

// ---- the tool operations with a fake adb ------------------------------------------------------

// A fake adb's first line: `devices` lists the one headset.
constexpr const char* kOneHeadset =
    "[ \"$1\" = devices ] && { printf 'List of devices attached\\nfake1\\tdevice\\n\\n'; exit 0; }\n";
// The same with no headset, and with two.
constexpr const char* kNoHeadset = "[ \"$1\" = devices ] && { printf 'List of devices attached\\n\\n'; exit 0; }\n";
// Any argument other than `devices` fails the test in brackets and falls through to the body that
// follows. The `exit 0` leaves only the subshell in which script() runs the body.
constexpr const char* kTwoHeadsets =
    "[ \"$1\" = devices ] && { printf 'List of devices attached\\nfake1\\tdevice\\nfake2\\tdevice\\n\\n'; "
    "exit 0; }\n";

// Gives each test its own directory with a shell script in place of adb, plus a record of how that
// script was called. The tools under test get the script's path through the real program backend,
// so process handling is exercised as well.
class FakeAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs from sharing a directory, and with it a
    // script and an argument record.
    dir_ = std::filesystem::temp_directory_path() / ("qlix-adbtools-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; old lines in args.txt
    // would spoil the exact comparisons.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fake adb running `body` (sh); its arguments go to args.txt. A device
  // shell line sent with its end marked (adb/shell_end.h) is answered as a
  // device shell answers it: `body` runs with "shell" and the line as its
  // arguments, and the marker with its status follows (adb exits 0) unless
  // `cut` (the stream ends before it). args.txt shows the line unmarked.
  std::string script(const std::string& body, bool cut = false) {
    // For a last argument of "(logcat '-c'", a line feed and "); echo '~end''7' $?", the script
    // takes 7 as the marker and "logcat '-c'" as the line. It records "shell logcat '-c'", runs
    // the body, and prints "~end7 0" when the body ended with 0. Without a marker, as for
    // `devices`, it exits with the body's own status.
    const auto path = dir_ / "adb";
    // The body runs in parentheses so that its `exit` ends only the subshell and the marker can
    // still be printed. The stream is a temporary, closed at the end of this statement: Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n"
                           "nl='\n'\n"
                           "last=; for a in \"$@\"; do last=$a; done\n"
                           "m=; case \"$last\" in *\"'~end''\"*\"' \\$?\") m=${last##*\\'~end\\'\\'}; "
                           "m=${m%%\\'*};; esac\n"
                           "if [ -n \"$m\" ]; then\n"
                           "  line=${last#\\(}; line=${line%\"$nl); echo '~end''\"*}\n"
                           "  set -- shell \"$line\"\n"
                           "fi\n"
                           "echo \"$@\" >> '"
                        << (dir_ / "args.txt").string() << "'\n"
                        << "( " << body << "\n)\nc=$?\n"
                        << (cut ? "exit $c\n" : "[ -n \"$m\" ] && { echo \"~end$m $c\"; exit 0; }\nexit $c\n");
    ::chmod(path.c_str(), 0755);
    // Every call in a test returns this same path and overwrites the script, so a fake must be
    // used before the next one is written. args.txt is appended to and carries on across scripts.
    return path.string();
  }
  // The adb program backend running `adb`.
  static qlix_lib::adb::CliBackend program(const std::string& adb) { return qlix_lib::adb::CliBackend(adb); }
  // One line per start of the fake, with the arguments joined by spaces. A missing file reads as
  // an empty string.
  std::string args_seen() {
    std::ifstream in(dir_ / "args.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(FakeAdb, DumpClearAndTheirFailures) {
  const std::string ok = script(std::string(kOneHeadset) + "echo 'log line'");
  auto got =
      adbt::get_device_logcat(program(ok), decode_ok<adbt::GetLogcatRequest>(R"({"clear":true,"lines":5})"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The fake prints "log line" for the clear as well, so a single line here shows that the clear's
  // output is not mixed into the log.
  EXPECT_EQ(*got, "log line\n");
  // The order matters: the device check comes first, then the clear, then the dump. A dump before
  // the clear would return the old log.
  EXPECT_EQ(args_seen(), "devices\nshell logcat '-c'\nshell logcat '-d' '-t' '5'\n");

  // Without exactly one headset both tools fail at once (a following adb
  // would wait for one), in the bridge's words, and nothing else runs.
  for (const auto& [listing, text] : {std::pair{kNoHeadset, "No devices connected."},
                                      std::pair{kTwoHeadsets, "Multiple devices connected."}}) {
    SCOPED_TRACE(text);
    // Drops the calls recorded by the previous fake, which include "logcat" and would make the
    // check at the end of the loop fail.
    std::filesystem::remove(dir_ / "args.txt");
    const std::string adb = script(std::string(listing) + "echo 'log line'");
    auto dump = adbt::get_device_logcat(program(adb), decode_ok<adbt::GetLogcatRequest>(R"({"clear":true})"));
    auto stream = adbt::stream_device_logcat(program(adb), adbt::StreamLogcatRequest{});
    // Both tools return the same result type, so one loop can check both refusals.
    for (const auto* refused : {&dump, &stream}) {
      ASSERT_FALSE(refused->has_value());
      EXPECT_EQ(refused->error().message().rfind(std::string("ADB command failed: ") + text, 0), 0u)
          << refused->error().message();
    }
    // The clear was asked for too, so this shows that a refused call has not emptied any log.
    EXPECT_EQ(args_seen().find("logcat"), std::string::npos) << args_seen();
  }

  // A failed dump or clear names the status and the words; what arrived
  // follows, never as the log.
  const std::string failing = script(std::string(kOneHeadset) + "echo 'early line'; echo 'no devices' >&2; exit 3");
  auto failed = adbt::get_device_logcat(program(failing), adbt::GetLogcatRequest{});
  ASSERT_FALSE(failed.has_value());
  // Standard error and the exit status go into the first line of the message; standard output
  // follows under its own heading.
  EXPECT_EQ(failed.error().message(),
            "ADB command failed: Logcat failed (exit=3): no devices\n\nReceived before logcat ended:\nearly line\n");
  const std::string silent = script(std::string(kOneHeadset) + "exit 1");
  // The clear fails first and its error is the answer. With nothing printed, the message has to
  // say so instead of ending after the colon.
  auto clear_failed = adbt::get_device_logcat(program(silent), decode_ok<adbt::GetLogcatRequest>(R"({"clear":true})"));
  ASSERT_FALSE(clear_failed.has_value());
  EXPECT_EQ(clear_failed.error().message(),
            "ADB command failed: Failed to clear logs: the command exited with status 1 and printed nothing");

  // A dump or a clear whose stream the headset cut before its end (adb
  // itself ends 0) is no log and no clear: the early end is named, and what
  // arrived follows.
  const std::string cut = script(std::string(kOneHeadset) + "echo 12", true);
  auto cut_dump = adbt::get_device_logcat(program(cut), adbt::GetLogcatRequest{});
  ASSERT_FALSE(cut_dump.has_value());
  // Only the start is compared here; the part that arrived is looked for separately below.
  EXPECT_EQ(cut_dump.error().message().rfind("ADB command failed: Logcat failed: qlix: the device output may be "
                                             "incomplete",
                                             0),
            0u)
      << cut_dump.error().message();
  EXPECT_NE(cut_dump.error().message().find("Received before logcat ended:\n12\n"), std::string::npos);
  // The fake prints its line and exits with 0, so only the absent end marker can tell this clear
  // from a successful one.
  auto cut_clear = adbt::get_device_logcat(program(cut), decode_ok<adbt::GetLogcatRequest>(R"({"clear":true})"));
  ASSERT_FALSE(cut_clear.has_value());
  EXPECT_EQ(cut_clear.error().message().rfind("ADB command failed: Failed to clear logs: qlix: the device output may "
                                              "be incomplete",
                                              0),
            0u)
      << cut_clear.error().message();

  // Nothing exists at this path, so the program cannot be started. An error is required, but its
  // wording is left open.
  auto missing = adbt::get_device_logcat(program((dir_ / "nowhere").string()), adbt::GetLogcatRequest{});
  ASSERT_FALSE(missing.has_value());
}

TEST_F(FakeAdb, StreamEndsAfterItsDurationAndTheChildIsReaped) {
  // The fake writes its own process id here, so the test can ask about exactly that process
  // afterwards.
  const auto pid_file = dir_ / "pid";
  // In a subshell `$$` is still the id of the main shell, which is the process the backend
  // started. The loop never ends by itself, and it writes to both streams and includes a byte that
  // is not UTF-8.
  const std::string adb = script(std::string(kOneHeadset) + "echo $$ > '" + pid_file.string() +
                                 "'\nwhile :; do echo tick; printf 'odd \\377\\n'; echo noise >&2; sleep 0.05; done");
  const auto start = std::chrono::steady_clock::now();
  auto got =
      adbt::stream_device_logcat(program(adb), decode_ok<adbt::StreamLogcatRequest>(R"({"duration_seconds":1})"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One second was asked for; 50 ms are allowed for timer rounding, and the upper bound leaves
  // time to end the child.
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(5000));
  // The number of ticks depends on timing, so one adjacent pair is searched for instead of
  // comparing the whole text.
  EXPECT_NE(got->find("tick\nodd \xEF\xBF\xBD\n"), std::string::npos) << *got;
  // A stream carries no "-d" and no "-t", so logcat is started without any words of its own.
  EXPECT_EQ(args_seen(), "devices\nshell logcat\n");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  // Must stop the test on failure: kill() with 0 addresses the caller's own process group and
  // would succeed below.
  ASSERT_GT(pid, 0);
  // Killed and reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH shows
  // that the child was waited for as well as ended.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeAdb, StreamBoundsAndEdges) {
  adbt::StreamLimits limits;
  limits.max_lines = 5;
  // This bound stays in force for the second part, where it is the only thing that ends the call.
  limits.max_duration = std::chrono::seconds(2);
  // Writes without pause, so the five lines are there long before the two seconds are up and the
  // line bound is what cuts.
  const std::string chatty = script(std::string(kOneHeadset) + "while :; do echo tick; done");
  auto cut = adbt::stream_device_logcat(program(chatty), decode_ok<adbt::StreamLogcatRequest>(R"({"duration_seconds":60})"), {},
                                        limits);
  ASSERT_TRUE(cut.has_value());
  // The note comes from the tool's own function with the same limits, so the test fixes its place
  // after the lines and not its wording.
  EXPECT_EQ(*cut, "tick\ntick\ntick\ntick\ntick\n" + adbt::truncation_note(limits));

  // A duration above the bound is capped.
  limits.max_lines = 1000000;
  // Prints nothing for 30 seconds. A call that returns within 10 can have waited neither for the
  // child to finish nor for the requested 4000000 seconds.
  const std::string quiet = script(std::string(kOneHeadset) + "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto capped = adbt::stream_device_logcat(
      program(quiet), decode_ok<adbt::StreamLogcatRequest>(R"({"duration_seconds":4000000})"), {}, limits);
  ASSERT_TRUE(capped.has_value());
  // Running into the time bound is a normal end: the text is empty and no truncation note is
  // added.
  EXPECT_EQ(*capped, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A logcat that ends by itself with failure is an error with its words,
  // and what arrived follows; never an empty log.
  for (const auto& [body, words] :
       {std::pair{"echo 'logcat: Unknown buffer radio' >&2; exit 1",
                  "Logcat failed: logcat: Unknown buffer radio"},
        std::pair{"echo 'one line'; exit 1",
                  "Logcat failed: the command exited with status 1 and printed nothing\n\n"
                  "Received before logcat ended:\none line\n"}}) {
    SCOPED_TRACE(body);
    auto ended =
        adbt::stream_device_logcat(program(script(std::string(kOneHeadset) + body)), adbt::StreamLogcatRequest{});
    ASSERT_FALSE(ended.has_value());
    // In the second case a line did arrive on standard output, so "printed nothing" speaks of
    // standard error alone.
    EXPECT_EQ(ended.error().message(), std::string("ADB command failed: ") + words);
  }
  // One whose stream the headset cut before its end (adb itself ends 0) is
  // no log either: the early end is named, what arrived follows.
  auto cut_short = adbt::stream_device_logcat(program(script(std::string(kOneHeadset) + "echo 12", true)),
                                              adbt::StreamLogcatRequest{});
  ASSERT_FALSE(cut_short.has_value());
  // The fake's exit status is 0 here, so the missing end marker is the only sign of failure. The
  // 12 that arrived is shown but not passed off as the log.
  EXPECT_EQ(cut_short.error().message(),
            "ADB command failed: Logcat failed: qlix: the device output may be incomplete: the shell stream ended "
            "without an exit status\n\nReceived before logcat ended:\n12\n");
  // One that ends by itself with success before the time is up is its log.
  auto done = adbt::stream_device_logcat(program(script(std::string(kOneHeadset) + "printf 'last'")),
                                         adbt::StreamLogcatRequest{});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The fake prints no line feed, so the one here was added by the collector, as for the last line
  // of an ended pipe.
  EXPECT_EQ(*done, "last\n");

  // A program that cannot be started must give an error, not an empty log.
  auto missing = adbt::stream_device_logcat(program((dir_ / "nowhere").string()), adbt::StreamLogcatRequest{});
  ASSERT_FALSE(missing.has_value());
}

}  // namespace
