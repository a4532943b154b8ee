/*
 * Tests the logging library from level names up to the logging macros. Many tests build a
 * LoggerRegistry of their own, so what they change ends with them; the macro, stream and site
 * tests work on the process-wide LoggerRegistry::get() and have to clear the handlers they attach.
 * A message enters through log(), a LogStreamProcessor or a macro, reaches the handlers of its
 * category, may climb to the parents, and ends as a string in a RecordingHandler for the test to
 * compare. RecordingFactory lets the configuration tests have such handlers built by type name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogLevel.h"
#include "drosk/logging/LogWriterFactories.h"
#include "drosk/logging/LoggerRegistry.h"

namespace drosk {
namespace {

TEST(LogLevelTest, ParseTable) {
  // Names ignore case. A number after dbg or info counts down from the top of its band, so a
  // larger number is more verbose: DBG4 is 1999 - 4 = 1995 and info7 is 2999 - 7 = 2992. The
  // loglevel( ) wrapper takes a name or a number, and the top value 0x7FFFFFFF is FATAL, one above
  // DFATAL.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Warning", 3000},     {"ERR", 4000},           {"error", 4000},        {"LogLevel::Critical", 5000},
      {"loglevel(4000)", 4000}, {"loglevel(warn)", 3000}, {"dbg", 1000},        {"dbg0", 1999},
      {"dbg999", 1000},      {"DBG4", 1995},          {"INFO", 2000},         {"INFO0", 2999},
      {"info7", 2992},       {"1234", 1234},          {"max_level", 0x7FFFFFFF}, {"none", 1},
      {"uninitialized", 0},  {"DFATAL", 0x7FFFFFFE},  {"debug", 1000},        {"fatal", 0x7FFFFFFF},
  };
  for (auto [text, level] : cases) EXPECT_EQ(std::uint32_t(stringToLogLevel(text)), level) << text;

  // The number after dbg or info must lie in 0 to 999: dbg1000 would give 1999 - 1000 = 999, below
  // the debug band. Bad suffixes get their own message, the other rows the general one, and both
  // quote the text as it was passed.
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
  // A level inside the debug or info band prints as its distance from the top, so 1500 becomes
  // DBG499 since 1999 - 1500 = 499, but the bottom of a band prints its plain name. Values such as
  // 3001, outside both bands and without a name, print as an unsigned number.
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
  // Dots, slashes and backslashes all separate, and repeated, leading and trailing ones are
  // ignored. cmp and hash take the raw spelling, so they must agree with canonicalize, or two
  // spellings of one name would miss each other in a hash table.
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
  // c is the category whose handler is being called and not the one the message was logged to, so
  // a message that climbed to the root is recorded with nothing before the colon.
  void handleMessage(const LogMessage& m, const LogCategory* c) override {
    seen.push_back(c->getName() + ":" + m.getMessage());
  }
  void flush() override { ++flushes; }
  LogHandlerConfig getConfig() const override {
    if (options.count("untyped")) return LogHandlerConfig(std::nullopt, options);
    return LogHandlerConfig("record", options);
  }
  std::vector<std::string> seen;
  int flushes = 0;
  LogHandlerConfig::Options options;
};

// Builds a RecordingHandler for the type "record". The option "fail" makes creation throw, and
// onDestroy lets a test place the end of the factory in an order of events.
class RecordingFactory : public LogHandlerFactory {
 public:
  ~RecordingFactory() override {
    if (onDestroy) onDestroy();
  }
  std::function<void()> onDestroy;
  std::string_view getType() const override { return "record"; }
  std::shared_ptr<LogHandler> createHandler(const LogHandlerOptions& options) override {
    if (options.count("fail")) throw std::invalid_argument("asked to fail");
    auto h = std::make_shared<RecordingHandler>();
    h->options = options;
    return h;
  }
};

// Passes the message straight to admitMessage without asking whether the category's level enables
// it, so tests of delivery do not depend on levels. The file and line are fixed, and
// FatalWithoutHandlersWritesToStderrAndAborts matches them in its output.
void log(LogCategory* c, LogLevel level, std::string text) {
  c->admitMessage(LogMessage(c, level, "dir/File.cpp", 7, "fn", std::move(text)));
}

TEST(LogCategoryTest, LevelsInheritAndPushIntoSiteCaches) {
  LoggerRegistry registry;
  registry.setLevel("a", LogLevel::WARN, false);
  auto* child = registry.getCategory("a.b");
  EXPECT_EQ(child->getEffectiveLevel(), LogLevel::WARN);
  // logSiteInit keeps the address of this atomic and later level changes are stored through it, so
  // it has to stay alive as long as the category's level can change.
  std::atomic<LogLevel> cache{LogLevel::UNINITIALIZED};
  EXPECT_EQ(registry.logSiteInit("a/b", &cache), LogLevel::WARN);
  registry.setLevel("a", LogLevel::DEBUG, false);
  EXPECT_EQ(child->getEffectiveLevel(), LogLevel::DEBUG);
  EXPECT_EQ(cache.load(), LogLevel::DEBUG);
  // From here a.b no longer inherits, so the change of a to INFO reaches neither its effective
  // level nor the cache.
  registry.setLevel("a.b", LogLevel::ERR, false);
  registry.setLevel("a", LogLevel::INFO, false);
  EXPECT_EQ(child->getEffectiveLevel(), LogLevel::ERR);
  EXPECT_EQ(cache.load(), LogLevel::ERR);

  registry.setLevel("", LogLevel::WARN, true);  // the root never inherits
  EXPECT_FALSE(registry.getCategory("")->getLevelInfoInherit());
  // Levels are brought into range before they are stored. Zero is UNINITIALIZED, which a cache
  // holds before its first load, so it becomes NONE (1); 0x80000005 is above the highest level,
  // 0x7FFFFFFF, and becomes FATAL.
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
  // Messages below this level stay in the category. INFO (2000) is under WARN (3000) and is kept
  // back, ERR (4000) climbs, and WARN itself climbs too, so the limit is inclusive.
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
    // A variable named std does not hide the namespace here, because lookup of a name in front of
    // :: ignores variables.
    bool std = true;
    void handleMessage(const LogMessage&, const LogCategory*) override {
      if (std) throw std::runtime_error("boom");
      throw 42;
    }
  };
  // Static storage lets the lambda reach the list without a capture and keeps the list alive while
  // the hook is installed.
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
  // The statement runs in a child process, since the FATAL message aborts it. The registry is
  // built there without handlers, so the text has to reach standard error without one, or it would
  // be lost with the process.
  EXPECT_DEATH(
      {
        LoggerRegistry registry;
        log(registry.getCategory("f"), LogLevel::FATAL, "it broke");
      },
      "FATAL:dir/File.cpp:7: it broke\n");
}

TEST(LogMessageTest, EscapesControlBytesAndBackslashes) {
  // Control bytes such as the bell turn into \x and two hex digits. A backslash is doubled, so
  // that text which already contains \x07 can be told from an escaped bell. The row with a NUL
  // gives its length, 5, because a plain literal would end at that byte.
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

// Fixes the time zone and the instant, the two inputs that would make the formatted time differ
// between machines and runs.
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
    // The column starts at 22: a letter, four digits and a space take 6, the time with
    // microseconds 15 and another space 1.
    EXPECT_EQ(out.find(pad + tid + " "), 22u) << out;
    // A message of several lines has the id in each header, so the search repeats until none is
    // left. The replacement holds no digits and cannot match again.
    for (std::size_t pos; (pos = out.find(pad + tid + " ")) != std::string::npos;)
      out.replace(pos, pad.size() + tid.size(), "TID");
    return out;
  };
  EXPECT_EQ(line(LogLevel::ERR, "text"), "E0303 09:05:07.000123 TID Foo.cpp:42] text\n");
  EXPECT_EQ(line(LogLevel::INFO, "two\nlines"),
            "I0303 09:05:07.000123 TID Foo.cpp:42] two\nI0303 09:05:07.000123 TID Foo.cpp:42] lines\n");
  // A newline at the end opens one more line, which has a header and no text.
  EXPECT_EQ(line(LogLevel::WARN, "ends\n"),
            "W0303 09:05:07.000123 TID Foo.cpp:42] ends\nW0303 09:05:07.000123 TID Foo.cpp:42] \n");
  EXPECT_EQ(line(LogLevel::DEBUG, "d"), "V0303 09:05:07.000123 TID Foo.cpp:42] d\n");
  EXPECT_EQ(line(LogLevel::CRITICAL, "c"), "C0303 09:05:07.000123 TID Foo.cpp:42] c\n");
  EXPECT_EQ(line(LogLevel::DFATAL, "f"), "F0303 09:05:07.000123 TID Foo.cpp:42] f\n");
  EXPECT_EQ(line(LogLevel::FATAL, "f"), "F0303 09:05:07.000123 TID Foo.cpp:42] f\n");
  // Header fields are escaped like the text.
  EXPECT_EQ(line(LogLevel::ERR, "t", "/x/Fo\no.cpp"), "E0303 09:05:07.000123 TID Fo\\x0ao.cpp:42] t\n");

  // Each context that is not empty is put before the closing bracket with a space ahead of it; the
  // empty one adds not even the space.
  registry.addContextCallback([] { return std::string("req=1"); });
  registry.addContextCallback([] { return std::string(); });
  registry.addContextCallback([] { return std::string("x\x01"); });
  // The formatter escapes the context, so the control byte becomes visible text, while
  // getContextString below returns it raw.
  EXPECT_EQ(line(LogLevel::ERR, "ctx"), "E0303 09:05:07.000123 TID Foo.cpp:42 req=1 x\\x01] ctx\n");
  registry.addContextCallback([]() -> std::string { throw std::runtime_error("no"); });
  EXPECT_EQ(registry.getContextString(), " req=1 x\x01[error:std::runtime_error: no]");
  // Four callbacks are in place already and twelve more make 16, the most a registry takes, so the
  // next one must be refused.
  for (int i = 4; i < 16; ++i) registry.addContextCallback([] { return std::string(); });
  EXPECT_THROW(registry.addContextCallback([] { return std::string(); }), std::length_error);
}

TEST(LoggerRegistryTest, DefaultConfiguration) {
  // This is the shared registry, so a handler that another test left attached would show up here.
  // The number of categories is not checked, because other tests may have changed some.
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
  // Each row breaks one rule: a type needs a registered factory, an entry without a type needs an
  // existing handler, and a category may name known handlers alone. An exception from a factory is
  // turned into an invalid_argument that carries its type and text.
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
  // Holding the first handler keeps its address in use, so the comparison with its successor
  // cannot be fooled by reused memory.
  auto first = cd->getHandlers().at(0);
  EXPECT_EQ(cd->getEffectiveLevel(), LogLevel::DEBUG);
  // An options-only entry rebuilds the handler, merged with its own options,
  // in every category that held it.
  registry.updateConfig(LogConfig({{"h", LogHandlerConfig(std::nullopt, {{"b", "2"}})}}, {}));
  auto second = cd->getHandlers().at(0);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->getConfig(), LogHandlerConfig("record", {{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(registry.getCategory("e")->getHandlers(), (std::vector<std::shared_ptr<LogHandler>>{second, second}));

  // c exists as the parent of c.d, and getConfig leaves such a category out while getFullConfig
  // lists it. Its absence also shows that the failed update above, which had a level for c, did
  // not change it.
  auto config = registry.getConfig();
  EXPECT_EQ(config.handlerConfigs.size(), 1u);
  EXPECT_EQ(config.categoryConfigs.at("c.d"), LogCategoryConfig(LogLevel::DEBUG, false, {"h"}));
  EXPECT_FALSE(config.categoryConfigs.count("c"));  // untouched: left out
  EXPECT_TRUE(registry.getFullConfig().categoryConfigs.count("c"));

  // An unnamed handler gets an anonymous name.
  registry.getCategory("anon")->addHandler(std::make_shared<RecordingHandler>());
  EXPECT_EQ(registry.getConfig().categoryConfigs.at("anon").handlers, (std::vector<std::string>{"anonymousHandler1"}));

  // The test gives up its own references, so the categories are the last holders and the reset can
  // end the handler.
  first.reset();
  second.reset();
  // A reset puts categories that are not listed back to their defaults. c.d loses its handler and
  // gets FATAL with inheritance, so its effective level is the lower of FATAL and its parent's
  // ERR; the root returns to INFO.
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

  // An options-only entry for a handler that cannot say its own type.
  registry.updateConfig(LogConfig({{"u", LogHandlerConfig("record", {{"untyped", "1"}})}},
                                  {{"c", LogCategoryConfig(LogLevel::ERR, false, {"u"})}}));
  try {
    // The type has to come from the existing handler, which was built with "untyped" and reports
    // none, so no factory can be chosen.
    registry.updateConfig(LogConfig({{"u", LogHandlerConfig(std::nullopt, {{"b", "2"}})}}, {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "existing log handler \"u\" is missing type information");
  }
}

TEST(LoggerRegistryTest, CleanupHandlersDropsHandlersNamesAndFactories) {
  LoggerRegistry registry;
  bool handlerGoneFirst = false;
  std::weak_ptr<LogHandler> dropped;
  {
    auto factory = std::make_unique<RecordingFactory>();
    // Runs when cleanupHandlers drops the factory. The weak pointer is filled by then, so it tells
    // whether the handler went before its factory.
    factory->onDestroy = [&] { handlerGoneFirst = dropped.expired(); };
    registry.registerHandlerFactory(std::move(factory));
  }
  registry.updateConfig(LogConfig({{"kept", LogHandlerConfig("record")}, {"dropped", LogHandlerConfig("record")}},
                                  {{"a.b", LogCategoryConfig(LogLevel::WARN, false, {"kept", "dropped"})}}));
  auto* ab = registry.getCategory("a.b");
  auto kept = ab->getHandlers().at(0);
  dropped = ab->getHandlers().at(1);
  registry.cleanupHandlers();

  EXPECT_TRUE(ab->getHandlers().empty());
  EXPECT_EQ(ab->getEffectiveLevel(), LogLevel::WARN);  // levels stay
  EXPECT_TRUE(dropped.expired());
  EXPECT_TRUE(handlerGoneFirst);
  // A handler someone still holds is no longer known by its name...
  EXPECT_TRUE(registry.getConfig().handlerConfigs.empty());
  try {
    registry.updateConfig(LogConfig({{"kept", LogHandlerConfig(std::nullopt, {{"x", "1"}})}}, {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cannot update unknown log handler \"kept\"");
  }
  // ...and no factory is left to build one.
  try {
    registry.updateConfig(LogConfig({{"k", LogHandlerConfig("record")}}, {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown log handler type \"record\"");
  }
  EXPECT_NO_THROW(registry.registerHandlerFactory(std::make_unique<RecordingFactory>()));
  log(ab, LogLevel::ERR, "goes nowhere");
}

TEST(LoggerRegistryTest, DestructionDropsCallbacksThenFactoriesThenCategories) {
  std::vector<std::string> order;
  struct Noting {
    Noting(std::vector<std::string>* o, const char* w) : order(o), what(w) {}
    std::vector<std::string>* order;
    const char* what;
    ~Noting() {
      if (order) order->push_back(what);
    }
  };
  struct NotingHandler : RecordingHandler {
    std::vector<std::string>* order = nullptr;
    ~NotingHandler() override { order->push_back("handler"); }
  };
  {
    LoggerRegistry registry(LoggerRegistry::TestConstructorArg{});
    // A move-only callback is accepted.
    registry.addContextCallback(
        [n = std::make_unique<Noting>(&order, "callback")] { return std::string("ctx"); });
    EXPECT_EQ(registry.getContextString(), " ctx");
    auto factory = std::make_unique<RecordingFactory>();
    factory->onDestroy = [&] { order.push_back("factory"); };
    registry.registerHandlerFactory(std::move(factory));
    auto handler = std::make_shared<NotingHandler>();
    handler->order = &order;
    // Moving the pointer leaves the category as the sole owner, so the handler ends with the
    // categories and its entry marks their place in the order.
    registry.getCategory("a")->addHandler(std::move(handler));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "factory", "handler"}));
}

TEST(LoggerRegistryTest, SetLevelOfACategoryAndWarningPieces) {
  LoggerRegistry registry;
  auto* c = registry.getCategory("p.q");
  registry.setLevel(c, LogLevel::ERR, false);
  EXPECT_EQ(c->getEffectiveLevel(), LogLevel::ERR);
  registry.setLevel(registry.getCategory("p"), LogLevel::DBG0, false);
  EXPECT_EQ(c->getEffectiveLevel(), LogLevel::ERR);
  // An inheriting category takes the lower of its own level and its parent's: ERR is 4000 and DBG0
  // is 1999, so the result is DBG0. Before this call c did not inherit and stayed at ERR.
  registry.setLevel(c, LogLevel::ERR, true);
  EXPECT_EQ(c->getEffectiveLevel(), LogLevel::DBG0);

  static std::vector<std::tuple<std::string, int, std::string>> seen;
  LoggerRegistry::setInternalWarningHandler(
      [](std::string_view file, int line, std::string&& text) { seen.emplace_back(file, line, std::move(text)); });
  LoggerRegistry::internalWarning("drosk/test", 9, "error writing to log file ", 7, ": ", std::string("gone"));
  LoggerRegistry::internalWarning("drosk/test", 0, "one piece");
  LoggerRegistry::setInternalWarningHandler(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string("drosk/test"), 9, std::string("error writing to log file 7: gone")));
  EXPECT_EQ(std::get<2>(seen[1]), "one piece");
}

// Says on standard error when it goes.
class ReportingHandler : public LogHandler {
 public:
  // This runs while the process exits, so it writes to descriptor 2 directly, without a stream.
  // The text is 17 bytes with its newline.
  ~ReportingHandler() override { ::write(2, "handler released\n", 17); }
  void handleMessage(const LogMessage&, const LogCategory*) override {}
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("report"); }
};

TEST(LoggerRegistryDeathTest, ExitReleasesTheHandlers) {
  // std::exit runs the cleanup for static objects, and the shared registry has to let go of its
  // handlers there. The child process keeps this out of the registry the other tests use.
  EXPECT_EXIT(
      {
        LoggerRegistry::get().getCategory("exit.test")->addHandler(std::make_shared<ReportingHandler>());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "handler released");
}

TEST(LoggerRegistryTest, InternalWarningsReachStderrRateLimited) {
  ::testing::internal::CaptureStderr();
  // With no hook installed the warnings go to standard error. At least one and at most ten may
  // appear, so some of the twelve must be held back.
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
  // The macros derive their category from the file path, so the test asks for the same name. The
  // raw path is good enough for lookups, but recorded names are canonical, which is why the
  // expected strings go through canonicalize.
  const auto name = std::string(getLogSiteCategoryNameForFile(__FILE__));
  auto handler = std::make_shared<RecordingHandler>();
  registry.getCategory(name)->addHandler(handler);
  registry.setLevel(name, LogLevel::WARN, false);
  int evaluated = 0;
  auto piece = [&] {
    ++evaluated;
    return 1;
  };
  // The second round uses the level loaded in the first. INFO is below WARN both times, so just
  // the two ERR messages call piece.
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

// A rate-limited statement spends its allowance only on messages it
// writes: calls made while its category is disabled leave it whole.
TEST(LogStatementTest, DisabledCallsDoNotSpendTheRateLimit) {
  auto& registry = LoggerRegistry::get();
  const auto name = std::string(getLogSiteCategoryNameForFile(__FILE__));
  auto handler = std::make_shared<RecordingHandler>();
  registry.getCategory(name)->addHandler(handler);
  // The lambda keeps both loops on one statement and thus on one allowance. Calls 0 to 2 are
  // disabled because ERR (4000) is below CRITICAL (5000); of 3 to 5, enabled by WARN, the first
  // takes the single slot.
  auto limited = [](int i) { DROSK_LOG_RATE_LIMITED(ERR, 1, std::chrono::hours(1)) << "limited " << i; };
  registry.setLevel(name, LogLevel::CRITICAL, false);
  for (int i = 0; i < 3; ++i) limited(i);
  registry.setLevel(name, LogLevel::WARN, false);
  for (int i = 3; i < 6; ++i) limited(i);
  registry.getCategory(name)->clearHandlers();
  EXPECT_EQ(handler->seen, (std::vector<std::string>{LogName::canonicalize(name) + ":limited 3"}));
}

TEST(LogStreamTest, BufferStartsAt256AndGrowsByAQuarter) {
  LogStream stream(nullptr);
  EXPECT_EQ(stream.getBuffer()->capacity(), 0u);
  stream << 'a';
  EXPECT_EQ(stream.getBuffer()->capacity(), 256u);
  // With the character before it the text is 300 long, more than 256, so the buffer grows to 256 *
  // 1.25 = 320.
  const std::string rest(299, 'b');
  stream << rest;
  EXPECT_EQ(stream.getBuffer()->capacity(), 320u);
  EXPECT_EQ(stream.extractString(), "a" + rest);
  // Growth steps from 320: 400, 500, 625.
  for (int i = 0; i < 401; ++i) stream << 'c';
  EXPECT_EQ(stream.getBuffer()->capacity(), 500u);
  EXPECT_EQ(stream.extractString(), std::string(401, 'c'));
}

TEST(LogStreamTest, ProcessorTextComesBeforeStreamedText) {
  auto* category = LoggerRegistry::get().getCategory("stream.text.test");
  auto handler = std::make_shared<RecordingHandler>();
  category->addHandler(handler);
  // Each processor below is a temporary that sends its message when it is destroyed at the end of
  // its statement, even if nothing was streamed. The 300 characters in the last one exceed the
  // first buffer of 256 and check that growth loses nothing.
  category->setLevel(LogLevel::INFO, false);
  using P = LogStreamProcessor;
  { P(category, LogLevel::INFO, "f.cpp", 1, "fn", P::InternalType(), "abc").stream() << "def"; }
  { P(category, LogLevel::INFO, "f.cpp", 2, "fn", P::InternalType(), "abc"); }
  { P(category, LogLevel::INFO, "f.cpp", 3, "fn", P::AppendType()); }
  { P(category, LogLevel::INFO, "f.cpp", 4, "fn", P::AppendType()).stream() << std::string(300, 'x'); }
  category->clearHandlers();
  const std::vector<std::string> expected = {"stream.text.test:abcdef", "stream.text.test:abc", "stream.text.test:",
                                             "stream.text.test:" + std::string(300, 'x')};
  EXPECT_EQ(handler->seen, expected);
}

TEST(LogSiteTest, PerSiteFormsResolveOnFirstUseAndFollowTheCategory) {
  auto& registry = LoggerRegistry::get();
  ASSERT_EQ(registry.getCategoryOrNull("site.per"), nullptr);
  // Static, because the category keeps writing level changes into the object after the first
  // check.
  static LogSiteLevelInfo<true> level;
  static LogSiteCategoryInfo<true> category;
  registry.setLevel("site.per.stmt", LogLevel::WARN, false);
  EXPECT_TRUE(level.check(LogLevel::ERR, "site.per.stmt", true, nullptr));
  EXPECT_FALSE(level.check(LogLevel::INFO, "site.per.stmt", true, nullptr));
  registry.setLevel("site.per.stmt", LogLevel::CRITICAL, false);
  EXPECT_EQ(level.loadLevelFull("site.per.stmt", true), LogLevel::CRITICAL);  // pushed by the category
  EXPECT_FALSE(level.check(LogLevel::ERR, "site.per.stmt", true, nullptr));

  // The category info creates the category and its missing ancestors.
  EXPECT_FALSE(category.isInitialized());
  auto* made = category.init("site.cat.a.b", true);
  EXPECT_TRUE(category.isInitialized());
  EXPECT_EQ(category.getCategory(), made);
  EXPECT_EQ(category.getCategory(nullptr), made);
  EXPECT_EQ(category.getInfo(nullptr), &category);
  EXPECT_EQ(registry.getCategoryOrNull("site.cat.a.b"), made);
  EXPECT_NE(registry.getCategoryOrNull("site.cat.a"), nullptr);
  EXPECT_EQ(category.init("something.else", true), made);  // already resolved

  auto handler = std::make_shared<RecordingHandler>();
  made->addHandler(handler);
  made->setLevel(LogLevel::INFO, false);
  {
    LogStreamProcessor(&category, LogLevel::INFO, "site.cat.a.b", true, "f.cpp", 5, "fn",
                       LogStreamProcessor::AppendType())
            .stream()
        << "via info";
  }
  made->clearHandlers();
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"site.cat.a.b:via info"}));
}

TEST(LogSiteTest, FileScopeFormLoadsLevelAndCategoryTogether) {
  auto& registry = LoggerRegistry::get();
  static LogSiteFileScopeInfo file;
  registry.setLevel("site.file", LogLevel::ERR, false);
  // The first check fills in category and level even though it answers false, since WARN is below
  // ERR. This form has no state of its own and keeps it in file, where later level changes arrive.
  EXPECT_FALSE(LogSiteLevelInfo<false>::check(LogLevel::WARN, "site.file", true, &file));
  EXPECT_EQ(file.category, registry.getCategoryOrNull("site.file"));
  EXPECT_EQ(file.level.load(), LogLevel::ERR);
  EXPECT_TRUE(LogSiteLevelInfo<false>::check(LogLevel::ERR, "site.file", true, &file));
  registry.setLevel("site.file", LogLevel::DEBUG, false);
  EXPECT_TRUE(LogSiteLevelInfo<false>::check(LogLevel::INFO, "site.file", true, &file));

  auto handler = std::make_shared<RecordingHandler>();
  file.category->addHandler(handler);
  { LogStreamProcessor(&file, LogLevel::INFO, "f.cpp", 9, "fn", LogStreamProcessor::InternalType(), "one ").stream() << 1; }
  file.category->clearHandlers();
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"site.file:one 1"}));
}

TEST(LogStatementDeathTest, FatalVoidifyAbortsWhateverTheLevel) {
  // A message at ERR would not end the process by itself.
  auto* category = LoggerRegistry::get().getCategory("voidify.test");
  // The & binds looser than <<, so everything is streamed before LogStreamVoidify gets its turn.
  // The text must already be written when the process ends.
  EXPECT_DEATH(
      {
        LogStreamVoidify<true>{} &
            LogStreamProcessor(category, LogLevel::ERR, "f.cpp", 1, "fn", LogStreamProcessor::AppendType()).stream()
                << "written then ended";
      },
      "written then ended");
  // The ordinary form returns.
  LogStreamVoidify<false>{} & LogStreamProcessor(category, LogLevel::DEBUG, "f.cpp", 2, "fn",
                                                   LogStreamProcessor::AppendType())
                                    .stream()
                                << "below the level";
}

TEST(LogStatementDeathTest, FatalEndsTheProcessAfterWriting) {
  EXPECT_DEATH(DROSK_LOG(FATAL) << "invariant " << 7 << " broken", "invariant 7 broken");
}

}  // namespace
}  // namespace drosk
