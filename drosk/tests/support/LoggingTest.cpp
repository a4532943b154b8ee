#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <stdexcept>
#include <vector>

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogLevel.h"
#include "drosk/logging/LogWriterFactories.h"
#include "drosk/logging/LoggerRegistry.h"

namespace drosk {
namespace {

TEST(LogLevelTest, ParseTable) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Warning", 3000},     {"ERR", 4000},           {"error", 4000},        {"LogLevel::Critical", 5000},
      {"loglevel(4000)", 4000}, {"loglevel(warn)", 3000}, {"dbg", 1000},        {"dbg0", 1999},
      {"dbg999", 1000},      {"DBG4", 1995},          {"INFO", 2000},         {"INFO0", 2999},
      {"info7", 2992},       {"1234", 1234},          {"max_level", 0x7FFFFFFF}, {"none", 1},
      {"uninitialized", 0},  {"DFATAL", 0x7FFFFFFE},  {"debug", 1000},        {"fatal", 0x7FFFFFFF},
  };
  for (auto [text, level] : cases) EXPECT_EQ(std::uint32_t(stringToLogLevel(text)), level) << text;

  const std::pair<const char*, const char*> errors[] = {
      {"dbg1000", "invalid dbg logger level: dbg1000"}, {"dbg-1", "invalid dbg logger level: dbg-1"},
      {"DBGx", "invalid dbg logger level: DBGx"},       {"info1000", "invalid info logger level: info1000"},
      {"verbose", "invalid logger level: verbose"},     {"loglevel(", "invalid logger level: loglevel("},
      {"", "invalid logger level: "},
  };
  for (auto [text, message] : errors) {
    try {
      stringToLogLevel(text);
      ADD_FAILURE() << text;
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(LogLevelTest, PrintTable) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "UNINITIALIZED"}, {1, "NONE"},          {1000, "DEBUG"},  {1500, "DBG499"},    {1999, "DBG0"},
      {2000, "INFO"},       {2500, "INFO499"},    {2992, "INFO7"},  {2999, "INFO0"},     {3000, "WARN"},
      {3001, "LogLevel(3001)"}, {4000, "ERR"},    {5000, "CRITICAL"}, {0x7FFFFFFE, "DFATAL"},
      {0x7FFFFFFF, "FATAL"}, {0xFFFFFFFF, "LogLevel(4294967295)"}, {2, "LogLevel(2)"},
  };
  for (auto [level, text] : cases) {
    EXPECT_EQ(logLevelToString(LogLevel(level)), text);
    // Every printed name parses back to its level.
    EXPECT_EQ(std::uint32_t(stringToLogLevel(text)), level) << text;
  }
}

TEST(LogNameTest, EquivalentFormsAndParents) {
  for (const char* same : {"a..b", "a.b.", "/a/b", "a\\b", "a.b"}) {
    EXPECT_EQ(LogName::canonicalize(same), "a.b");
    EXPECT_EQ(LogName::cmp(same, "a.b"), 0) << same;
    EXPECT_EQ(LogName::hash(same), LogName::hash("a.b")) << same;
  }
  EXPECT_EQ(LogName::canonicalize("..."), "");
  EXPECT_EQ(LogName::hash("..."), 5381u);
  EXPECT_NE(LogName::cmp("A.b", "a.b"), 0);
  EXPECT_LT(LogName::cmp("a.b", "a.c"), 0);
  EXPECT_LT(LogName::cmp("a", "a.b"), 0);
  const std::pair<const char*, const char*> parents[] = {{"a.b.c", "a.b"}, {"a//b.", "a"}, {"a", ""}, {".a", ""}, {"", ""}};
  for (auto [name, parent] : parents) EXPECT_EQ(LogName::getParent(name), parent) << name;
}

// Records what it receives.
class RecordingHandler : public LogHandler {
 public:
  void handleMessage(const LogMessage& m, const LogCategory* c) override {
    seen.push_back(c->getName() + ":" + m.getMessage());
  }
  void flush() override { ++flushes; }
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("record", options); }
  std::vector<std::string> seen;
  int flushes = 0;
  LogHandlerConfig::Options options;
};

class RecordingFactory : public LogHandlerFactory {
 public:
  std::string_view getType() const override { return "record"; }
  std::shared_ptr<LogHandler> createHandler(const LogHandlerOptions& options) override {
    if (options.count("fail")) throw std::invalid_argument("asked to fail");
    auto h = std::make_shared<RecordingHandler>();
    h->options = options;
    return h;
  }
};

void log(LogCategory* c, LogLevel level, std::string text) {
  c->admitMessage(LogMessage(c, level, "dir/File.cpp", 7, "fn", std::move(text)));
}

TEST(LogCategoryTest, LevelsInheritAndPushIntoSiteCaches) {
  LoggerRegistry registry;
  registry.setLevel("a", LogLevel::WARN, false);
  auto* child = registry.getCategory("a.b");
  EXPECT_EQ(child->getEffectiveLevel(), LogLevel::WARN);
  std::atomic<LogLevel> cache{LogLevel::UNINITIALIZED};
  EXPECT_EQ(registry.logSiteInit("a/b", &cache), LogLevel::WARN);
  registry.setLevel("a", LogLevel::DEBUG, false);
  EXPECT_EQ(child->getEffectiveLevel(), LogLevel::DEBUG);
  EXPECT_EQ(cache.load(), LogLevel::DEBUG);
  registry.setLevel("a.b", LogLevel::ERR, false);
  registry.setLevel("a", LogLevel::INFO, false);
  EXPECT_EQ(child->getEffectiveLevel(), LogLevel::ERR);
  EXPECT_EQ(cache.load(), LogLevel::ERR);

  registry.setLevel("", LogLevel::WARN, true);  // the root never inherits
  EXPECT_FALSE(registry.getCategory("")->getLevelInfoInherit());
  registry.setLevel("z", LogLevel(0), false);
  EXPECT_EQ(registry.getCategory("z")->getLevel(), LogLevel::NONE);
  registry.setLevel("z", LogLevel(0x80000005), false);
  EXPECT_EQ(registry.getCategory("z")->getLevel(), LogLevel::FATAL);
}

TEST(LogCategoryTest, PropagationAndHandlerFailures) {
  LoggerRegistry registry;
  auto root = std::make_shared<RecordingHandler>();
  auto own = std::make_shared<RecordingHandler>();
  registry.getCategory("")->addHandler(root);
  auto* c = registry.getCategory("x.y");
  c->addHandler(own);
  c->setPropagateLevelMessagesToParent(LogLevel::WARN);
  log(c, LogLevel::INFO, "only mine");
  log(c, LogLevel::ERR, "climbs");
  // Levels of ancestors are not consulted on the way up.
  registry.setLevel("", LogLevel::ERR, false);
  log(c, LogLevel::WARN, "root at ERR still sees it");
  EXPECT_EQ(own->seen, (std::vector<std::string>{"x.y:only mine", "x.y:climbs", "x.y:root at ERR still sees it"}));
  EXPECT_EQ(root->seen, (std::vector<std::string>{":climbs", ":root at ERR still sees it"}));

  // A throwing handler, of any exception type, is reported and skipped.
  struct Thrower : RecordingHandler {
    bool std = true;
    void handleMessage(const LogMessage&, const LogCategory*) override {
      if (std) throw std::runtime_error("boom");
      throw 42;
    }
  };
  static std::vector<std::string> warnings;
  LoggerRegistry::setInternalWarningHandler(
      [](std::string_view, int, std::string&& text) { warnings.push_back(std::move(text)); });
  auto thrower = std::make_shared<Thrower>();
  auto* t = registry.getCategory("t");
  t->addHandler(thrower);
  t->addHandler(own);
  log(t, LogLevel::INFO, "a");
  thrower->std = false;
  log(t, LogLevel::INFO, "b");
  LoggerRegistry::setInternalWarningHandler(nullptr);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "log handler for category \"t\" threw an error: std::runtime_error: boom");
  EXPECT_NE(warnings[1].find("log handler for category \"t\" threw an error"), std::string::npos);
  EXPECT_EQ(own->seen.back(), "t:b");
}

TEST(LogCategoryDeathTest, FatalWithoutHandlersWritesToStderrAndAborts) {
  EXPECT_DEATH(
      {
        LoggerRegistry registry;
        log(registry.getCategory("f"), LogLevel::FATAL, "it broke");
      },
      "FATAL:dir/File.cpp:7: it broke\n");
}

TEST(LogMessageTest, EscapesControlBytesAndBackslashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain\ttext\n", ""},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bell\a del\x7f esc\x1b", "bell\\x07 del\\x7f esc\\x1b"},
      {"utf8 \xc3\xa9", ""},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(LogMessage::escape(raw), escaped);
  LogMessage m(nullptr, LogLevel::INFO, "f", 1, "fn", "a\nb\\");
  EXPECT_EQ(m.getMessage(), "a\nb\\\\");
  EXPECT_EQ(m.getNumNewlines(), 1u);
}

class GlogFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 3 March 2021, 09:05:07.000123 UTC.
  static std::chrono::system_clock::time_point when() {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1614762307000123));
  }
};

TEST_F(GlogFormatterTest, GoldenLines) {
  LoggerRegistry registry;
  auto* c = registry.getCategory("g");
  GlogStyleFormatter f;
  auto line = [&](LogLevel level, std::string text, std::string file = "/x/Foo.cpp") {
    LogMessage m(c, level, when(), file, 42, "fn", std::move(text));
    auto out = f.formatMessage(m, c);
    // The thread id column is five wide, right-aligned.
    const auto tid = std::to_string(m.getThreadID());
    const auto pad = tid.size() < 5 ? std::string(5 - tid.size(), ' ') : std::string();
    EXPECT_EQ(out.find(pad + tid + " "), 22u) << out;
    for (std::size_t pos; (pos = out.find(pad + tid + " ")) != std::string::npos;)
      out.replace(pos, pad.size() + tid.size(), "TID");
    return out;
  };
  EXPECT_EQ(line(LogLevel::ERR, "text"), "E0303 09:05:07.000123 TID Foo.cpp:42] text\n");
  EXPECT_EQ(line(LogLevel::INFO, "two\nlines"),
            "I0303 09:05:07.000123 TID Foo.cpp:42] two\nI0303 09:05:07.000123 TID Foo.cpp:42] lines\n");
  EXPECT_EQ(line(LogLevel::WARN, "ends\n"),
            "W0303 09:05:07.000123 TID Foo.cpp:42] ends\nW0303 09:05:07.000123 TID Foo.cpp:42] \n");
  EXPECT_EQ(line(LogLevel::DEBUG, "d"), "V0303 09:05:07.000123 TID Foo.cpp:42] d\n");
  EXPECT_EQ(line(LogLevel::CRITICAL, "c"), "C0303 09:05:07.000123 TID Foo.cpp:42] c\n");
  EXPECT_EQ(line(LogLevel::DFATAL, "f"), "F0303 09:05:07.000123 TID Foo.cpp:42] f\n");
  EXPECT_EQ(line(LogLevel::FATAL, "f"), "F0303 09:05:07.000123 TID Foo.cpp:42] f\n");
  // Header fields are escaped like the text.
  EXPECT_EQ(line(LogLevel::ERR, "t", "/x/Fo\no.cpp"), "E0303 09:05:07.000123 TID Fo\\x0ao.cpp:42] t\n");

  registry.addContextCallback([] { return std::string("req=1"); });
  registry.addContextCallback([] { return std::string(); });
  registry.addContextCallback([] { return std::string("x\x01"); });
  EXPECT_EQ(line(LogLevel::ERR, "ctx"), "E0303 09:05:07.000123 TID Foo.cpp:42 req=1 x\\x01] ctx\n");
  registry.addContextCallback([]() -> std::string { throw std::runtime_error("no"); });
  EXPECT_EQ(registry.getContextString(), " req=1 x\x01[error:std::runtime_error: no]");
  for (int i = 4; i < 16; ++i) registry.addContextCallback([] { return std::string(); });
  EXPECT_THROW(registry.addContextCallback([] { return std::string(); }), std::length_error);
}

TEST(LoggerRegistryTest, DefaultConfiguration) {
  const auto config = LoggerRegistry::get().getConfig();
  ASSERT_EQ(config.handlerConfigs.size(), 1u);
  EXPECT_EQ(config.handlerConfigs.at("default"),
            LogHandlerConfig("stream", {{"stream", "stderr"}, {"async", "false"}}));
  ASSERT_TRUE(config.categoryConfigs.count(""));
  const auto& root = config.categoryConfigs.at("");
  EXPECT_EQ(root.level, LogLevel::INFO);
  EXPECT_FALSE(root.inheritParentLevel);
  EXPECT_EQ(root.handlers, (std::vector<std::string>{"default"}));
}

TEST(LoggerRegistryTest, UpdateAndResetConfig) {
  LoggerRegistry registry;
  registry.registerHandlerFactory(std::make_unique<RecordingFactory>());
  EXPECT_THROW(registry.registerHandlerFactory(std::make_unique<RecordingFactory>()), std::range_error);
  registry.registerHandlerFactory(std::make_unique<RecordingFactory>(), true);

  struct Bad {
    LogConfig config;
    std::string message;
  };
  const Bad bad[] = {
      {LogConfig({{"h", LogHandlerConfig("nope")}}, {}), "unknown log handler type \"nope\""},
      {LogConfig({{"h", LogHandlerConfig(std::nullopt)}}, {}), "cannot update unknown log handler \"h\""},
      {LogConfig({{"h", LogHandlerConfig("record", {{"fail", "1"}})}}, {}),
       "error creating log handler \"h\": std::invalid_argument: asked to fail"},
      {LogConfig({}, {{"c", LogCategoryConfig(LogLevel::INFO, true, {"missing"})}}),
       "unknown log handler \"missing\" configured for log category \"c\""},
  };
  for (const auto& b : bad) {
    try {
      registry.updateConfig(b.config);
      ADD_FAILURE() << b.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }

  registry.updateConfig(LogConfig({{"h", LogHandlerConfig("record", {{"a", "1"}})}},
                                  {{"c.d", LogCategoryConfig(LogLevel::DEBUG, false, {"h"})},
                                   {"e", LogCategoryConfig(LogLevel::WARN, true, {"h", "h"})}}));
  auto* cd = registry.getCategory("c/d");
  auto first = cd->getHandlers().at(0);
  EXPECT_EQ(cd->getEffectiveLevel(), LogLevel::DEBUG);
  // An options-only entry rebuilds the handler, merged with its own options,
  // in every category that held it.
  registry.updateConfig(LogConfig({{"h", LogHandlerConfig(std::nullopt, {{"b", "2"}})}}, {}));
  auto second = cd->getHandlers().at(0);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->getConfig(), LogHandlerConfig("record", {{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(registry.getCategory("e")->getHandlers(), (std::vector<std::shared_ptr<LogHandler>>{second, second}));

  auto config = registry.getConfig();
  EXPECT_EQ(config.handlerConfigs.size(), 1u);
  EXPECT_EQ(config.categoryConfigs.at("c.d"), LogCategoryConfig(LogLevel::DEBUG, false, {"h"}));
  EXPECT_FALSE(config.categoryConfigs.count("c"));  // untouched: left out
  EXPECT_TRUE(registry.getFullConfig().categoryConfigs.count("c"));

  // An unnamed handler gets an anonymous name.
  registry.getCategory("anon")->addHandler(std::make_shared<RecordingHandler>());
  EXPECT_EQ(registry.getConfig().categoryConfigs.at("anon").handlers, (std::vector<std::string>{"anonymousHandler1"}));

  first.reset();
  second.reset();
  registry.resetConfig(LogConfig({{"k", LogHandlerConfig("record")}},
                                 {{"c", LogCategoryConfig(LogLevel::ERR, false, {"k"})}}));
  EXPECT_TRUE(cd->getHandlers().empty());
  EXPECT_EQ(cd->getLevel(), LogLevel::FATAL);
  EXPECT_TRUE(cd->getLevelInfoInherit());
  EXPECT_EQ(cd->getEffectiveLevel(), LogLevel::ERR);
  EXPECT_EQ(registry.getCategory("")->getEffectiveLevel(), LogLevel::INFO);
  EXPECT_EQ(registry.getCategory("c")->getHandlers().size(), 1u);
  EXPECT_EQ(registry.getConfig().handlerConfigs.size(), 1u);  // "h" is gone with its categories

  EXPECT_THROW(registry.unregisterHandlerFactory("none"), std::range_error);
}

TEST(LoggerRegistryTest, InternalWarningsReachStderrRateLimited) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 12; ++i) LoggerRegistry::internalWarning("drosk/test", 3, "write failed");
  const auto err = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = err.find("[drosk/test:3] logging problem: write failed\n", p)) != std::string::npos; ++p)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10u);
}

TEST(StreamHandlerTest, OptionErrorsAreCollected) {
  try {
    StreamHandlerFactory::createHandler({{"stream", "stderr"}, {"bogus", "1"}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown option \"bogus\"");
  }
  try {
    StreamHandlerFactory::createHandler({{"level", "loud"}});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unable to parse value for option \"level\": invalid logger level: loud");
  }
  EXPECT_THROW(StreamHandlerFactory::createHandler({{"stream", "stdout"}, {"formatter", "fancy"}}),
               std::invalid_argument);
  EXPECT_THROW(StreamHandlerFactory::createHandler({{"stream", "nowhere"}, {"async", "false"}}), std::invalid_argument);
  auto h = std::dynamic_pointer_cast<StandardLogHandler>(
      StreamHandlerFactory::createHandler({{"stream", "stderr"}, {"async", "false"}, {"level", "warn"}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->getLevel(), LogLevel::WARN);
}

}  // namespace
}  // namespace drosk

#include "drosk/logging/LogStreamProcessor.h"

namespace drosk {
namespace {

TEST(LogStatementTest, LevelsFromTheFilesCategoryAndRateLimits) {
  auto& registry = LoggerRegistry::get();
  const auto name = std::string(getLogSiteCategoryNameForFile(__FILE__));
  auto handler = std::make_shared<RecordingHandler>();
  registry.getCategory(name)->addHandler(handler);
  registry.setLevel(name, LogLevel::WARN, false);
  int evaluated = 0;
  auto piece = [&] {
    ++evaluated;
    return 1;
  };
  for (int i = 0; i < 2; ++i) {
    DROSK_LOG(INFO) << "hidden " << piece();
    DROSK_LOG(ERR) << "shown " << piece();
  }
  EXPECT_EQ(evaluated, 2);  // a disabled statement evaluates nothing
  registry.setLevel(name, LogLevel::DEBUG, false);
  DROSK_LOG(INFO) << "now " << "shown";
  for (int i = 0; i < 5; ++i) DROSK_LOG_RATE_LIMITED(WARN, 2, std::chrono::hours(1)) << "limited " << i;
  registry.getCategory(name)->clearHandlers();
  EXPECT_EQ(handler->seen, (std::vector<std::string>{LogName::canonicalize(name) + ":shown 1",
                                                     LogName::canonicalize(name) + ":shown 1",
                                                     LogName::canonicalize(name) + ":now shown",
                                                     LogName::canonicalize(name) + ":limited 0",
                                                     LogName::canonicalize(name) + ":limited 1"}));
}

TEST(LogStatementDeathTest, FatalEndsTheProcessAfterWriting) {
  EXPECT_DEATH(DROSK_LOG(FATAL) << "invariant " << 7 << " broken", "invariant 7 broken");
}

}  // namespace
}  // namespace drosk
