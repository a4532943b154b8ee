/*
 * Checks the path from textual options through factories to a file writer, and the helpers used at
 * log sites. Factories take options one at a time and leave checks on combinations or stream names
 * to a later call. Writers run against real pipes, files and descriptors, so that ownership, file
 * modes and write errors show up as the system reports them. The warning handler and the umask are
 * process-wide, so tests that change them put them back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drosk/Conv.h"
#include "drosk/logging/LogSite.h"
#include "drosk/String.h"
#include "drosk/logging/LogWriterFactories.h"
#include "drosk/logging/LoggerRegistry.h"

namespace drosk {
namespace {

// Returns the message of an E thrown by f, or a marker when nothing is thrown. An exception of
// another type passes through and fails the calling test.
template <class E, class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(FileWriterFactory, Options) {
  FileWriterFactory f;
  EXPECT_TRUE(f.async);
  EXPECT_TRUE(f.processOption("async", "false"));
  EXPECT_FALSE(f.async);
  EXPECT_TRUE(f.processOption("max_buffer_size", "10"));
  EXPECT_EQ(f.maxBufferSize, 10u);
  EXPECT_FALSE(f.processOption("level", "INFO"));
  // The buffer size was accepted while async was off, because options may arrive in either order;
  // the conflict is found only when checkOptions sees the final state. Turning async on again
  // makes the same settings valid.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { f.checkOptions(); }),
            "the \"max_buffer_size\" option is only valid for async file handlers");
  f.processOption("async", "1");
  f.checkOptions();
  // Zero parses as a number but is out of range, so it raises a different exception from text that
  // does not parse.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { f.processOption("max_buffer_size", "0"); }),
            "must be a positive integer");
  EXPECT_THROW(f.processOption("max_buffer_size", "lots"), CheckedCastError);
  EXPECT_THROW(f.processOption("async", "maybe"), CheckedCastError);
}

TEST(StreamHandlerFactory, StreamsAreTheStandardDescriptorsNotOwned) {
  EXPECT_EQ(StreamHandlerFactory::getType(), "stream");
  StreamHandlerFactory::WriterFactory w;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { w.openStream(); }),
            "no stream name specified for stream handler");
  EXPECT_TRUE(w.processOption("stream", "stdin"));
  // processOption stored "stdin" without complaint; the name is checked when the stream is opened.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { w.openStream(); }),
            "unknown stream \"stdin\": expected one of stdout or stderr");
  // An option about writing is passed on to the embedded file writer factory.
  EXPECT_TRUE(w.processOption("async", "false"));
  EXPECT_FALSE(w.fileWriterFactory.async);
  for (auto [name, fd] : {std::pair{"stdout", 1}, std::pair{"stderr", 2}}) {
    w.processOption("stream", name);
    {
      // The inner scope destroys the writer before the descriptor is tested. A File that owned
      // descriptor 1 or 2 would close the process's own output here.
      File f = w.openStream();
      EXPECT_EQ(f.fd(), fd);
      EXPECT_FALSE(f.ownsFd());
      ImmediateFileWriter writer(std::move(f));
      writer.writeMessage(std::string_view(""));
    }
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << name << " was closed";
  }
}

TEST(FileWriterFactory, ASynchronousWriterIsTheImmediateFileWriter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileWriterFactory f;
  f.processOption("async", "false");
  std::shared_ptr<LogWriter> writer = f.createWriter(File(fds[1], true));
  ASSERT_NE(dynamic_cast<ImmediateFileWriter*>(writer.get()), nullptr);
  EXPECT_FALSE(writer->ttyOutput());
  writer->writeMessage(std::string("moved\n"));
  writer->writeMessageSync(std::string("sync\n"));
  char buf[32] = {};
  // The 11 bytes are 6 for "moved\n" and 5 for "sync\n". Both writes have reached the pipe by the
  // time their calls return, so one read gets them together.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "moved\nsync\n");
  // Dropping the last reference must close the write end; while it stayed open, the next read
  // would block instead of returning end of file.
  writer.reset();
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);  // the writer owned and closed its end
  ::close(fds[0]);
}

TEST(GlogFormatterFactory, ThreadNameOption) {
  GlogFormatterFactory g;
  EXPECT_TRUE(g.processOption("log_thread_name", "true"));
  EXPECT_TRUE(g.logThreadName);
  EXPECT_TRUE(g.processOption("log_thread_name", "0"));
  EXPECT_FALSE(g.logThreadName);
  EXPECT_FALSE(g.processOption("other", "x"));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { g.processOption("log_thread_name", "maybe"); }),
            "unknown log_thread_name type \"maybe\". Needs to be true/false or 1/0");
}

TEST(ImmediateFileWriter, AppendsAndCreatesSafely) {
  char tmpl[] = "/tmp/drosk-log.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/log";
  // With the umask cleared, the mode seen below is exactly the one the writer asks for.
  const mode_t old = umask(0);
  {
    ImmediateFileWriter w(path);
    w.writeMessage(std::string_view("one\n"));
    w.writeMessage(std::string_view("two\n"));
    EXPECT_FALSE(w.ttyOutput());
    EXPECT_TRUE(fcntl(w.getFile().fd(), F_GETFD) & FD_CLOEXEC);
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  { ImmediateFileWriter again(path); again.writeMessage(std::string_view("three\n")); }
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "one\ntwo\nthree\n");
  // A link planted where the log goes is not followed.
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  // The link points to an existing regular file, so following it would open without error; the
  // exception shows that the link itself is refused.
  EXPECT_THROW(ImmediateFileWriter{link}, std::system_error);
  std::system(("rm -rf '" + dir + "'").c_str());
}

struct Warning {
  std::string file;
  int line;
  std::string text;
};
// The handler lambda captures nothing, so it passes its results to the test through this global.
std::vector<Warning> gWarnings;

TEST(ImmediateFileWriter, FailedWritesAreTheRegistrysInternalWarnings) {
  LoggerRegistry::setInternalWarningHandler(
      [](std::string_view file, int line, std::string&& text) { gWarnings.push_back({std::string(file), line, text}); });
  {
    // Writing to a descriptor opened read-only fails with EBADF. The number is saved before the
    // move because the warning text contains it. The failure reaches the handler, and writeMessage
    // does not throw.
    File readOnly("/dev/null", O_RDONLY);
    const int fd = readOnly.fd();
    ImmediateFileWriter writer(std::move(readOnly));
    writer.writeMessage(std::string_view("lost\n"));
    ASSERT_EQ(gWarnings.size(), 1u);
    EXPECT_EQ(gWarnings[0].file, "drosk/logging/ImmediateFileWriter");
    EXPECT_GT(gWarnings[0].line, 0);
    EXPECT_EQ(gWarnings[0].text, "error writing to log file " + std::to_string(fd) + ": " + errnoStr(EBADF));
  }
  LoggerRegistry::setInternalWarningHandler(nullptr);
  gWarnings.clear();
}

TEST(LogSite, CategoryNameOfGeneratedPaths) {
  struct Case {
    std::string_view file, category;
  } cases[] = {
      {"bld-out/gen/x/y/bld-headers/lib/a.h", "lib/a.h"},
      {"bld-out/gen/x/bld-private-headers/p/b.h", "p/b.h"},
      {"bld-out/gen/x/bld-other/z/bld-headers/c.h", "c.h"},
      {"bld-out/gen/x/no-marker.h", "bld-out/gen/x/no-marker.h"},
      {"src/a.cpp", "src/a.cpp"},
      {"bld-out/gen", "bld-out/gen"},
  };
  // The category is what follows a bld-headers or bld-private-headers directory. Other directories
  // starting with "bld-" are passed over, and a path with no such marker comes back whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(getLogSiteCategoryNameForFile(c.file), c.category);
  }
}

TEST(LogSite, EveryNCountersArePerThread) {
  // The variables serve only as distinct addresses, which are the keys of the counters; their
  // values are not used.
  static int siteA, siteB;
  EXPECT_EQ(logSiteEveryNThreadEntry(&siteA), 0u);
  ++logSiteEveryNThreadEntry(&siteA);
  ++logSiteEveryNThreadEntry(&siteA);
  EXPECT_EQ(logSiteEveryNThreadEntry(&siteA), 2u);
  EXPECT_EQ(logSiteEveryNThreadEntry(&siteB), 0u);
  // Starting at 99 shows that the new thread really read a counter of its own at zero.
  std::uint64_t other = 99;
  std::thread([&] { other = logSiteEveryNThreadEntry(&siteA); }).join();
  EXPECT_EQ(other, 0u);
}

TEST(IntervalRateLimiter, AllowsMaxPerInterval) {
  using namespace std::chrono_literals;
  logging::IntervalRateLimiter hourly(10, 1h);
  int allowed = 0;
  // The hour-long interval cannot run out during the loop, so exactly 10 of the 25 checks pass.
  for (int i = 0; i < 25; ++i) allowed += hourly.check();
  EXPECT_EQ(allowed, 10);

  logging::IntervalRateLimiter fast(3, 30ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fast.check());
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(fast.check());  // a new interval starts with this check
}

TEST(LogDisabledHelperDeathTest, Aborts) { EXPECT_DEATH(logDisabledHelper(true), ""); }

}  // namespace
}  // namespace drosk
