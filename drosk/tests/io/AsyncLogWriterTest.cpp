// The asynchronous log writers on one logging thread: the byte budget and
// the discard report, flush, batching, how log files are opened, the
// warning of a missing cleanup(), a fork while messages are queued, and a
// fork from the I/O thread itself.
#include "drosk/logging/AsyncLogWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "LogWriterTestUtil.h"

namespace drosk {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::ScratchDir;

// A file writer whose first batch waits until the test lets it go, so the
// test can fill the queue while the I/O thread is busy.
class GatedFileWriter : public AsyncFileWriter {
 public:
  using AsyncFileWriter::AsyncFileWriter;
  ~GatedFileWriter() override {
    release();
    cleanup();
  }
  void release() {
    if (!released_.exchange(true)) gate_.set_value();
  }
  std::future<void> firstBatchStarted() { return started_.get_future(); }

 protected:
  void performIO(const std::vector<std::string>& messages, std::size_t numDiscarded) override {
    if (!entered_.exchange(true)) {
      started_.set_value();
      gateFuture_.wait();
    }
    AsyncFileWriter::performIO(messages, numDiscarded);
  }

 private:
  std::promise<void> started_;
  std::promise<void> gate_;
  std::shared_future<void> gateFuture_ = gate_.get_future().share();
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
};

TEST(AsyncLogWriter, DropsPastTheBudgetAndReportsIt) {
  ScratchDir dir;
  const std::string path = dir.file("log");
  std::atomic<std::size_t> reported{0};
  AsyncLogWriter::setDiscardCallback([&](std::size_t n) { reported += n; });
  {
    GatedFileWriter writer(path);
    auto started = writer.firstBatchStarted();
    writer.writeMessage(std::string("blocker\n"));
    started.wait();  // the I/O thread holds the first batch
    writer.setMaxBufferSize(10);
    EXPECT_EQ(writer.getMaxBufferSize(), 10u);
    writer.writeMessage(std::string("first-1\n"));
    writer.writeMessage(std::string_view("second2\n"));  // 8 < 10 before it: queued
    writer.writeMessage(std::string("third-3\n"));       // dropped
    writer.writeMessage(std::string("always!\n"), LogWriter::kNeverDiscard);
    writer.release();
    writer.flush();
    EXPECT_EQ(readFile(path),
              "blocker\nfirst-1\nsecond2\nalways!\n"
              "1 log messages discarded: logging faster than we can write\n");
  }
  EXPECT_EQ(reported, 1u);
  AsyncLogWriter::invokeDiscardCallback(4);
  EXPECT_EQ(reported, 5u);
  AsyncLogWriter::setDiscardCallback(nullptr);
  AsyncLogWriter::invokeDiscardCallback(4);  // none set: nothing happens
}

TEST(AsyncLogWriter, FlushOnAnIdleWriterWritesNothingAndManyMessagesKeepTheirOrder) {
  ScratchDir dir;
  const std::string path = dir.file("log");
  AsyncFileWriter writer(path);
  writer.flush();
  EXPECT_EQ(readFile(path), "");
  std::string expected;
  for (int i = 0; i < 1000; ++i) {  // several gathered writes of 64
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    writer.writeMessage(std::move(line));
  }
  writer.flush();
  EXPECT_EQ(readFile(path), expected);
  EXPECT_FALSE(writer.ttyOutput());
}

TEST(AsyncFileWriter, CreatesPrivateFilesAndNeverFollowsALink) {
  ScratchDir dir;
  const mode_t oldMask = ::umask(0);
  {
    AsyncFileWriter writer(dir.file("fresh"));
  }
  ::umask(oldMask);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string target = dir.file("target");
  { std::ofstream(target) << "keep\n"; }
  std::filesystem::create_symlink(target, dir.file("link"));
  try {
    AsyncFileWriter writer(dir.file("link"));
    FAIL() << "opened through a link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
    EXPECT_THAT(e.what(), testing::HasSubstr("open(\"" + dir.file("link") + "\", "));
  }
  EXPECT_EQ(readFile(target), "keep\n");
}

TEST(AsyncFileWriter, AdoptsAFileAndClosesItOnlyWhenOwned) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    AsyncFileWriter owned(File(fds[1], true));
    EXPECT_EQ(owned.getFd(), fds[1]);
    AsyncFileWriter borrowed(File(fds[0], false));
    EXPECT_EQ(borrowed.getFd(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[0]);
}

TEST(AsyncFileWriter, WriteFailuresBecomeWarnings) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // writes fail with EPIPE
  ::signal(SIGPIPE, SIG_IGN);
  testing::internal::CaptureStderr();
  {
    AsyncFileWriter writer(File(fds[1], true));
    writer.writeMessage(std::string("lost\n"));
    writer.flush();
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("error writing to log file " + std::to_string(fds[1]) + " in AsyncFileWriter: "));
}

TEST(AsyncLogWriter, DestroyingWithoutCleanupIsReported) {
  struct Careless : AsyncLogWriter {
    void performIO(const std::vector<std::string>&, std::size_t) override {}
    bool ttyOutput() const override { return false; }
  };
  testing::internal::CaptureStderr();
  { Careless writer; }
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("cleanup() is not called before destroying"));
}

TEST(AsyncLogWriter, AForkedChildWritesOnlyItsOwnMessages) {
  ScratchDir dir;
  const std::string path = dir.file("log");
  GatedFileWriter writer(path);
  auto started = writer.firstBatchStarted();
  writer.writeMessage(std::string("blocker\n"));
  started.wait();
  writer.writeMessage(std::string("queued in parent\n"));
  // The fork meets the I/O thread at the gate, in the parent's first batch
  // (a fork neither stops nor waits for it); the parent opens the gate after.
  const pid_t child = ::fork();
  if (child == 0) {
    writer.writeMessage(std::string("from child\n"));
    writer.flush();
    ::_exit(0);
  }
  writer.release();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  writer.flush();
  const std::string text = readFile(path);
  EXPECT_THAT(text, testing::HasSubstr("from child\n"));
  // Written once, by the parent.
  EXPECT_EQ(text.find("queued in parent\n"), text.rfind("queued in parent\n"));
  EXPECT_NE(text.find("queued in parent\n"), std::string::npos);
}

// Forks from the I/O thread: inside performIO when it writes "fork\n", or
// from the discard callback. The child writes a line of its own straight
// to the file, queues one more message (the queue's lock is free there)
// and ends; the parent's I/O thread goes on.
class ForkingFileWriter : public AsyncFileWriter {
 public:
  using AsyncFileWriter::AsyncFileWriter;
  ~ForkingFileWriter() override { cleanup(); }
  void forkHere() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      AsyncFileWriter::performIO({std::string("from child\n")}, 0);
      writeMessage(std::string("queued in child\n"));
      ::_exit(0);
    }
    forked_.set_value(pid);
  }
  std::future<pid_t> forked() { return forked_.get_future(); }

 protected:
  void performIO(const std::vector<std::string>& messages, std::size_t numDiscarded) override {
    for (const auto& m : messages)
      if (m == "fork\n") forkHere();
    AsyncFileWriter::performIO(messages, numDiscarded);
  }

 private:
  std::promise<pid_t> forked_;
};

enum class ForkFrom { PerformIO, DiscardCallback };

[[noreturn]] void forkFromTheIoThread(ForkFrom from, const std::string& path) {
  alarm(60);  // a fork that never returns ends the case
  {
    ForkingFileWriter writer(path);
    auto forked = writer.forked();
    if (from == ForkFrom::PerformIO) {
      writer.writeMessage(std::string("fork\n"));
    } else {
      AsyncLogWriter::setDiscardCallback([&writer](std::size_t) { writer.forkHere(); });
      writer.setMaxBufferSize(0);
      writer.writeMessage(std::string("dropped\n"));
      writer.writeMessage(std::string("kept\n"), LogWriter::kNeverDiscard);
    }
    if (forked.wait_for(50s) != std::future_status::ready) std::_Exit(2);
    const pid_t child = forked.get();
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::_Exit(3);
    writer.writeMessage(std::string("after fork\n"), LogWriter::kNeverDiscard);
    writer.flush();
  }
  const std::string text = readFile(path);
  if (text.find("from child\n") == std::string::npos) std::_Exit(4);
  if (text.find("after fork\n") == std::string::npos) std::_Exit(5);
  std::_Exit(0);
}

TEST(AsyncLogWriterDeathTest, AForkFromTheIoThreadReturnsOnBothSides) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto from : {ForkFrom::PerformIO, ForkFrom::DiscardCallback}) {
    ScratchDir dir;
    EXPECT_EXIT(forkFromTheIoThread(from, dir.file("log")), ::testing::ExitedWithCode(0), "")
        << (from == ForkFrom::PerformIO ? "from performIO" : "from the discard callback");
  }
}

}  // namespace
}  // namespace drosk
