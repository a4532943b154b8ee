/*
 * Checks how a layout string and a log message become printed lines, from key translation and
 * escaping to headers, colours and errors. Most tests go through two fixture helpers: one builds a
 * message with a fixed time and line number, the other makes a formatter for a layout and renders
 * that message. The last tests reach the formatter through its factory and then through the stream
 * handler factory, where options arrive as text.
 */
#include "drosk/logging/CustomLogFormatter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <stdexcept>
#include <string>

#include "drosk/logging/LogWriter.h"
#include "drosk/logging/LogWriterFactories.h"

namespace drosk {
namespace {

class CustomLogFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected hours and dates are in UTC, so the zone is pinned; tzset makes the C library
    // take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 3 March 2021, 09:05:07.000123 UTC.
  static LogMessage message(LogLevel level, std::string text, std::string_view file = "/x/Foo.cpp",
                            std::string_view function = "run") {
    return LogMessage(nullptr, level, std::chrono::system_clock::time_point(std::chrono::microseconds(1614762307000123)),
                      file, 42, function, std::move(text));
  }
  static std::string format(std::string_view layout, const LogMessage& m, bool colored = false) {
    return CustomLogFormatter(layout, colored).formatMessage(m, nullptr);
  }
};

TEST_F(CustomLogFormatterTest, KeysBecomePositionalArguments) {
  CustomLogFormatter f("{L}{m:02d}{D:02d} {FILE}:{LINE}]", false);
  // A key's position is fixed and does not depend on its place in the layout: FILE comes fourth
  // here yet becomes argument 8. The trailing space separates header and text.
  EXPECT_EQ(f.multiLineFormat(), "{0}{1:02d}{2:02d} {8}:{10}] ");
  EXPECT_EQ(f.formatMessage(message(LogLevel::ERR, "text"), nullptr), "E0303 Foo.cpp:42] text\n");
}

TEST_F(CustomLogFormatterTest, GoldenLines) {
  const auto m = message(LogLevel::WARN, "text");
  // The thread id differs from run to run, so the expected text takes it from the message itself.
  const auto tid = std::to_string(m.getThreadID());
  struct Case {
    std::string_view layout;
    std::string expected;
  };
  // An empty layout adds no separator, while a layout whose only key expands to nothing still
  // leaves its space. Width specs apply to the value: 42 under >5 gets three leading spaces.
  const Case cases[] = {
      {"", "text\n"},
      {"{{x}}", "{x} text\n"},
      {"{H:02d}:{M:02d}:{S:02d}.{USECS:06d}", "09:05:07.000123 text\n"},
      {"[{FIL}|{FILE}|{FUN}]", "[Foo|Foo.cpp|run] text\n"},
      {"{LINE:>5}|{L}", "   42|W text\n"},
      {"{THREAD}", tid + " text\n"},
      {"{CTX}", " text\n"},  // no context callbacks: empty
      {"{L}{L}", "WW text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(format(c.layout, m), c.expected);
  }
  // The extension-less name of a name that is all extension is empty.
  EXPECT_EQ(format("[{FIL}]", message(LogLevel::INFO, "t", "/x/.hidden")), "[] t\n");
  // Only the last dot starts the extension, so a.b.cpp gives a.b.
  EXPECT_EQ(format("[{FIL}]", message(LogLevel::INFO, "t", "/x/a.b.cpp")), "[a.b] t\n");
  EXPECT_EQ(format("[{FIL}]", message(LogLevel::INFO, "t", "Makefile")), "[Makefile] t\n");
  // Names from outside are printed on one line, escaped like the text.
  EXPECT_EQ(format("{FUN}:", message(LogLevel::INFO, "t", "a.cpp", "f\nn")), "f\\x0an: t\n");
}

TEST_F(CustomLogFormatterTest, EveryLineGetsTheHeader) {
  EXPECT_EQ(format("{L}>", message(LogLevel::INFO, "a\nb")), "I> a\nI> b\n");
  // A trailing newline starts one more, empty line, which still gets its header and separator.
  EXPECT_EQ(format("{L}>", message(LogLevel::INFO, "a\n")), "I> a\nI> \n");
  EXPECT_EQ(format("", message(LogLevel::INFO, "a\nb")), "a\nb\n");
}

TEST_F(CustomLogFormatterTest, ColoursWrapTheWholeMessage) {
  // INFO has no colour of its own, so asking for colour changes nothing.
  EXPECT_EQ(format("{L}", message(LogLevel::INFO, "t"), true), "I t\n");
  EXPECT_EQ(format("{L}", message(LogLevel::WARN, "t"), true), "\033[33mW t\033[0m\n");
  // With several lines the colour is set once and the reset follows the final newline; with a
  // single line the reset comes before it.
  EXPECT_EQ(format("{L}", message(LogLevel::WARN, "a\nb"), true), "\033[33mW a\nW b\n\033[0m");
  struct Case {
    LogLevel level;
    std::string expected;
  };
  const Case cases[] = {
      {LogLevel::DEBUG, "\033[1;30mV t\033[0m\n"},   {LogLevel::ERR, "\033[31mE t\033[0m\n"},
      {LogLevel::CRITICAL, "\033[1;41mC t\033[0m\n"}, {LogLevel::DFATAL, "\033[1;41mF t\033[0m\n"},
      {LogLevel::FATAL, "\033[1;41mF t\033[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format("{L}", message(c.level, "t"), true), c.expected);
  }
}

TEST_F(CustomLogFormatterTest, BadFormatsAreRefused) {
  struct Case {
    std::string_view layout;
    std::string_view error;
  };
  // Keys are case-sensitive, and an empty key is reported like an unknown one. A missing closing
  // brace is an error even after a known key, with or without a spec.
  const Case cases[] = {
      {"{NOPE}", "unknown format argument \"NOPE\""},
      {"{l}", "unknown format argument \"l\""},
      {"{}", "unknown format argument \"\""},
      {"{L", "unterminated format string"},
      {"{LINE:>5", "unterminated format string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    try {
      CustomLogFormatter f(c.layout, false);
      // Records the failure without leaving the test, so the remaining layouts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The string_view operand makes this compare the characters, not the pointers.
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // A spec the formatter rejects, or a lone '}', fails when a message is
  // formatted.
  for (std::string_view layout : {"{LINE:q}", "a}b"}) {
    SCOPED_TRACE(layout);
    // Built outside the throw check, so the test also shows that the constructor accepts these
    // layouts.
    CustomLogFormatter f(layout, false);
    EXPECT_ANY_THROW(f.formatMessage(message(LogLevel::INFO, "t"), nullptr));
  }
}

// Discards its output and reports whichever terminal state it was given, so the automatic colour
// choice can be tested without a real terminal.
class FakeWriter final : public LogWriter {
 public:
  explicit FakeWriter(bool tty) : tty_(tty) {}
  using LogWriter::writeMessage;
  void writeMessage(std::string_view, std::uint32_t) override {}
  void flush() override {}
  bool ttyOutput() const override { return tty_; }

 private:
  bool tty_;
};

TEST_F(CustomLogFormatterTest, FactoryOptions) {
  const auto warn = message(LogLevel::WARN, "t");
  struct Case {
    std::string_view colored;
    bool tty;
    bool expectColour;
  };
  // The fixed settings override the terminal state and auto follows it. An empty string means the
  // option is never passed, which gives no colour even on a terminal.
  const Case cases[] = {
      {"always", false, true}, {"never", true, false}, {"auto", true, true}, {"auto", false, false}, {"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.colored) + (c.tty ? " tty" : " file"));
    CustomLogFormatterFactory factory;
    EXPECT_TRUE(factory.processOption("log_format", "{L}"));
    if (!c.colored.empty()) {
      EXPECT_TRUE(factory.processOption("colored", c.colored));
    }
    // An option name the factory does not know is answered with false; a known name with a bad
    // value throws, as checked below.
    EXPECT_FALSE(factory.processOption("log_thread_name", "true"));
    const auto out = factory.createFormatter(std::make_shared<FakeWriter>(c.tty))->formatMessage(warn, nullptr);
    EXPECT_EQ(out, c.expectColour ? "\033[33mW t\033[0m\n" : "W t\n");
  }
  CustomLogFormatterFactory factory;
  try {
    factory.processOption("colored", "sometimes");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown colored type \"sometimes\". Needs to be always/never/auto");
  }
  // The layout is accepted here without being parsed; its unknown key is reported only when the
  // formatter is created.
  EXPECT_TRUE(factory.processOption("log_format", "{BAD}"));
  EXPECT_THROW(factory.createFormatter(nullptr), std::runtime_error);

  GlogFormatterFactory glog;
  EXPECT_FALSE(glog.processOption("log_format", "{L}"));
  EXPECT_THROW(glog.processOption("log_thread_name", "maybe"), std::invalid_argument);
}

TEST_F(CustomLogFormatterTest, StreamHandlerSelectsTheFormatter) {
  EXPECT_NO_THROW(StreamHandlerFactory::createHandler(
      {{"stream", "stderr"}, {"async", "false"}, {"formatter", "custom"}, {"log_format", "{L}"}, {"colored", "auto"}}));
  // With no formatter named, the default one is used, and log_format is not among its options.
  try {
    // An option of the other formatter is unknown.
    StreamHandlerFactory::createHandler({{"stream", "stderr"}, {"async", "false"}, {"log_format", "{L}"}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown option \"log_format\"");
  }
  // The layout's own error reaches the caller as a runtime_error, distinct from the
  // invalid_argument for an unknown option.
  EXPECT_THROW(StreamHandlerFactory::createHandler(
                   {{"stream", "stderr"}, {"async", "false"}, {"formatter", "custom"}, {"log_format", "{X}"}}),
               std::runtime_error);
}

}  // namespace
}  // namespace drosk
