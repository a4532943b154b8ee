// The log request model: the textual forms it reads, and the argument list
// and shell line it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logcat.h"
#include "core/tests/operations_support.h"

namespace qlix_lib::core::logcat {
namespace {

using Args = std::vector<std::string>;

TEST(LogcatModel, PrioritiesParseByLetterOrWordInAnyCase) {
  struct Case {
    const char* text;
    LogPriority want;
  };
  // Letters and words both match without regard to case, and Warn has two words, "warn" and
  // "warning".
  const Case cases[] = {
      {"V", LogPriority::Verbose},   {"verbose", LogPriority::Verbose}, {"d", LogPriority::Debug},
      {"Debug", LogPriority::Debug}, {"I", LogPriority::Info},          {"INFO", LogPriority::Info},
      {"W", LogPriority::Warn},      {"w", LogPriority::Warn},          {"warn", LogPriority::Warn},
      {"WARN", LogPriority::Warn},   {"warning", LogPriority::Warn},    {"Warning", LogPriority::Warn},
      {"e", LogPriority::Error},     {"error", LogPriority::Error},     {"F", LogPriority::Fatal},
      {"fatal", LogPriority::Fatal}, {"S", LogPriority::Silent},        {"SILENT", LogPriority::Silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_log_priority(c.text);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.want);
  }
  EXPECT_EQ(priority_letter(LogPriority::Warn), 'W');
  EXPECT_EQ(static_cast<int>(LogPriority::Silent), 6);

  // The whole text must match: "warnings" is too long, "verb" is too short, and " W" is refused
  // because nothing is trimmed. The error keeps the text as given.
  for (const char* bad : {"", "X", "warnings", " W", "verb"}) {
    SCOPED_TRACE(bad);
    auto p = parse_log_priority(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), bad);
  }
  EXPECT_EQ(parse_log_priority("X").error().message(),
            "Invalid log priority 'X'. Valid values: V, D, I, W, E, F, S (or verbose, debug, info, warning, error, "
            "fatal, silent)");
}

// Parsing ignores case, while buffer_word and format_word return the lower-case word that logcat
// takes as an argument, as in "-b crash".
TEST(LogcatModel, BuffersAndFormatsParseTheirWordsOnly) {
  EXPECT_EQ(parse_log_buffer("CRASH").value(), LogBuffer::Crash);
  EXPECT_EQ(parse_log_buffer("default").value(), LogBuffer::Default);
  EXPECT_EQ(buffer_word(LogBuffer::Events), "events");
  EXPECT_EQ(parse_log_buffer("kernel").error().text(), "kernel");

  EXPECT_EQ(parse_logcat_format("THREADTIME").value(), LogcatFormat::Threadtime);
  EXPECT_EQ(parse_logcat_format("time").value(), LogcatFormat::Time);
  EXPECT_EQ(format_word(LogcatFormat::Process), "process");
  EXPECT_EQ(parse_logcat_format("color").error().text(), "color");
}

TEST(LogcatModel, FilterTextSplitsAtTheFirstColon) {
  struct Case {
    const char* text;
    std::optional<LogcatFilter> want;
  };
  // Without a colon the whole text is the tag and the priority defaults to Verbose. Once there is
  // a colon a priority must follow, so "Unity:" is refused, while an empty tag as in ":E" is
  // accepted.
  const Case cases[] = {
      {"Unity", LogcatFilter{"Unity", LogPriority::Verbose}},
      {"Unity:W", LogcatFilter{"Unity", LogPriority::Warn}},
      {":E", LogcatFilter{"", LogPriority::Error}},
      {"*:s", LogcatFilter{"*", LogPriority::Silent}},
      {"a:b:W", std::nullopt},
      {"Unity:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = LogcatFilter::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(*f, *c.want);
    } else {
      EXPECT_FALSE(f.has_value());
    }
  }
  // The quoted 'b:W' proves the split: the tag is "a" and the rest is read as the priority. A
  // split at the last colon would give tag "a:b" with priority W and pass.
  EXPECT_EQ(LogcatFilter::parse("a:b:W").error().message(),
            "Invalid priority in filter: Invalid log priority 'b:W'. Valid values: V, D, I, W, E, F, S (or verbose, "
            "debug, info, warning, error, fatal, silent)");
  EXPECT_EQ(LogcatFilter::all_tags(LogPriority::Silent).to_filter_string(), "*:S");
}

TEST(LogcatModel, FilterListSkipsBadPiecesWithOneWarning) {
  // The capture has to exist before the parse, because the warning is written during that call.
  testsupport::TargetLog log("core::logcat");
  // Spaces, tabs and newlines separate the pieces, and runs of them yield no empty ones. This text
  // gives three pieces; the middle one fails since Q is no priority, and the other two keep their
  // order.
  auto filters = parse_filter_string("  Unity:W\tBad:Q\n ActivityManager:I  ");
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0], (LogcatFilter{"Unity", LogPriority::Warn}));
  EXPECT_EQ(filters[1], (LogcatFilter{"ActivityManager", LogPriority::Info}));
  const std::string text = log.text();
  EXPECT_NE(text.find("warning Skipping invalid filter 'Bad:Q': Invalid priority in filter: Invalid log priority 'Q'"),
            std::string::npos)
      << text;
  // The second search starts one character past the first hit, so npos means a single warning.
  // With no hit at all npos + 1 wraps to 0 and this would pass too; the check above rules that
  // out.
  EXPECT_EQ(text.find("Skipping", text.find("Skipping") + 1), std::string::npos);

  EXPECT_TRUE(parse_filter_string("").empty());
  EXPECT_TRUE(parse_filter_string(" \t\n").empty());
}

TEST(LogcatModel, ArgumentsComeInTheirFixedOrder) {
  // The calls come in a different order from the output. A second regex replaces the first, so
  // "first" is absent below, whereas buffers add up in call order. suppress_others adds the "*:S"
  // filter.
  LogcatOptions options = LogcatOptionsBuilder()
                              .add_filter(LogcatFilter::make("Unity", LogPriority::Warn))
                              .regex("first")
                              .add_buffer(LogBuffer::Main)
                              .pid(4242)
                              .format(LogcatFormat::Threadtime)
                              .add_buffer(LogBuffer::Crash)
                              .tail(100)
                              .regex("crash|anr")
                              .dump(true)
                              .suppress_others()
                              .build();
  // Filters come last because logcat takes the words left after its options as filter specs.
  EXPECT_EQ(options.to_args(), (Args{"-d", "-t", "100", "-v", "threadtime", "-b", "main", "-b", "crash", "--pid",
                                     "4242", "-e", "crash|anr", "Unity:W", "*:S"}));
  // Shell words: the pattern with its bar and the star filter are quoted,
  // the plain words are not.
  EXPECT_EQ(options.to_command_string(),
            "logcat -d -t 100 -v threadtime -b main -b crash --pid 4242 -e 'crash|anr' Unity:W '*:S'");

  // Options left unset give no argument, so logcat's own defaults apply.
  EXPECT_EQ(LogcatOptions{}.to_command_string(), "logcat");
  EXPECT_TRUE(LogcatOptions{}.to_args().empty());

  // Nothing is merged: a buffer twice and a star filter in the middle stay.
  LogcatOptions repeated = LogcatOptionsBuilder()
                               .add_buffer(LogBuffer::Main)
                               .add_buffer(LogBuffer::Main)
                               .add_filter(LogcatFilter::all_tags(LogPriority::Silent))
                               .add_filter(LogcatFilter::make("A", LogPriority::Debug))
                               .build();
  EXPECT_EQ(repeated.to_args(), (Args{"-b", "main", "-b", "main", "*:S", "A:D"}));
}

TEST(LogcatModel, CallerTextReachesLogcatAsOneWordAndNeverAsAnOption) {
  struct Case {
    const char* name;
    LogcatOptions options;
    const char* want;
  };
  // Single quotes keep $(id) from being run by the shell. The empty pattern must appear as '' or
  // -e would take the next word as its value. A filter that starts with a dash gets "--" before
  // it; otherwise logcat would read "-c:V" as options, and -c clears the log.
  const Case cases[] = {
      {"a tag with shell syntax",
       LogcatOptionsBuilder().dump(true).add_filter(LogcatFilter::make("x;reboot", LogPriority::Info)).build(),
       "logcat -d 'x;reboot:I'"},
      {"a pattern with a quote and a substitution", LogcatOptionsBuilder().regex("it's $(id)").build(),
       "logcat -e 'it'\\''s $(id)'"},
      {"an empty pattern keeps its place", LogcatOptionsBuilder().regex("").build(), "logcat -e ''"},
      {"a tag that looks like an option",
       LogcatOptionsBuilder().add_filter(LogcatFilter::make("-c", LogPriority::Verbose)).build(), "logcat -- -c:V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.to_command_string(), c.want);
  }
  // The "--" is only there when a filter needs it.
  EXPECT_EQ(LogcatOptionsBuilder().add_filter(LogcatFilter::make("Unity", LogPriority::Warn)).build().to_args(),
            (Args{"Unity:W"}));
}

}  // namespace
}  // namespace qlix_lib::core::logcat
