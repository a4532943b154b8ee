// The answer writer over real pipes and sockets: one writer takes many
// lines from many threads; a slow reader gets them all whole and in order;
// it is given up only on an interrupt, a failed write or a stall after the
// client is gone; the descriptor's flags stay as they were.
#include "mcp/server/output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qlix_lib::mcp::server::OutputWriter;
using namespace std::chrono_literals;

// A descriptor pair: a pipe, or a stream socket pair.
struct Channel {
  int read = -1;
  int write = -1;
  static Channel pipe(int size = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (size > 0) {
      EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, size), size);
    }
    return {fds[0], fds[1]};
  }
  static Channel sockets() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  ~Channel() {
    close_read();
    if (write >= 0) ::close(write);
  }
};

// Reads everything until the writer's end closes or `limit` passes,
// `chunk` bytes at a time with `pause` between reads.
std::string read_all(int fd, size_t chunk, std::chrono::milliseconds pause, std::chrono::seconds limit = 60s) {
  std::string got;
  std::vector<char> buf(chunk);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));  // a torn last line
  return out;
}

// Line `i` of writer `w`: its name, then filler up to `size` bytes.
std::string line(size_t w, size_t i, size_t size) {
  std::string s = "w" + std::to_string(w) + "-" + std::to_string(i) + ":";
  s.resize(size, static_cast<char>('a' + (w + i) % 26));
  return s;
}

size_t size_of_line(size_t i) { return 100 + 997 * (i % 7); }

OutputWriter::Options limit(std::chrono::milliseconds stall) { return OutputWriter::Options{stall}; }

TEST(OutputWriter, LinesFromManyThreadsArriveWholeAndInOrderAtAnySpeed) {
  struct Case {
    const char* name;
    bool socket;
    size_t chunk;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"a pipe read at once", false, 1 << 16, 0ms},
      {"a pipe read a few bytes at a time", false, 97, 1ms},
      {"a socket read at once", true, 1 << 16, 0ms},
      {"a socket read a few bytes at a time", true, 97, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = c.socket ? Channel::sockets() : Channel::pipe();
    const int flags = ::fcntl(ch.write, F_GETFL);
    std::stop_source interrupt;
    std::string got;
    std::thread reader([&] { got = read_all(ch.read, c.chunk, c.pause); });
    constexpr size_t kWriters = 4;
    constexpr size_t kLines = 15;
    {
      // The client is gone from the start: a stall limit applies throughout.
      OutputWriter out(ch.write, interrupt.get_token(), limit(2s), [] { return true; }, {});
      std::vector<std::thread> writers;
      for (size_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (size_t i = 0; i < kLines; ++i) EXPECT_TRUE(out.write_line(line(w, i, size_of_line(i))));
        });
      }
      for (auto& t : writers) t.join();
      out.finish();
      EXPECT_EQ(out.state(), OutputWriter::State::Open);
      EXPECT_EQ(out.dropped(), 0u);
      EXPECT_EQ(::fcntl(ch.write, F_GETFL), flags);
    }
    ::close(ch.write);
    ch.write = -1;
    reader.join();
    ASSERT_TRUE(got.ends_with('\n'));
    std::vector<size_t> next(kWriters, 0);
    for (const std::string& l : lines_of(got)) {
      const auto w = static_cast<size_t>(l[1] - '0');
      ASSERT_LT(w, kWriters) << l.substr(0, 20);
      ASSERT_EQ(l, line(w, next[w], size_of_line(next[w])));
      ++next[w];
    }
    EXPECT_EQ(next, std::vector<size_t>(kWriters, kLines));
  }
}

// A reader much slower than one page per stall limit: the pipe is never
// writable for longer than the limit, yet the bytes it takes keep the
// output open.
TEST(OutputWriter, AReaderThatTakesAFewBytesAtATimeIsNotGivenUp) {
  Channel ch = Channel::pipe(4096);
  std::stop_source interrupt;
  std::string got;
  std::thread reader([&] { got = read_all(ch.read, 32, 10ms); });
  {
    OutputWriter out(ch.write, interrupt.get_token(), limit(150ms), [] { return true; }, {});
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(out.write_line(line(0, i, 1000)));
    out.finish();
    EXPECT_EQ(out.state(), OutputWriter::State::Open);
    EXPECT_EQ(out.dropped(), 0u);
  }
  ::close(ch.write);
  ch.write = -1;
  reader.join();
  EXPECT_EQ(lines_of(got).size(), 10u);
  EXPECT_TRUE(got.ends_with('\n'));
}

// How the output is given up, each time with the lines not written counted
// (the one cut short included) and no later line taken.
TEST(OutputWriter, GivenUpOnlyOnAnInterruptAFailedWriteOrAStallOnceTheClientIsGone) {
  std::signal(SIGPIPE, SIG_IGN);
  enum class End { Interrupt, ClosedReader, StallWhileGone };
  struct Case {
    const char* name;
    End end;
    OutputWriter::State state;
  };
  const Case cases[] = {
      {"an interrupt", End::Interrupt, OutputWriter::State::Abandoned},
      {"a reader that closed its end", End::ClosedReader, OutputWriter::State::Failed},
      {"no byte taken once the client is gone", End::StallWhileGone, OutputWriter::State::Abandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = Channel::pipe(4096);
    std::stop_source interrupt;
    std::atomic<bool> gone{false};
    std::atomic<int> closed_calls{0};
    OutputWriter out(ch.write, interrupt.get_token(), limit(200ms), [&] { return gone.load(); },
                     [&] { ++closed_calls; });
    // More than the pipe holds: the writer waits, the reader takes nothing.
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(out.write_line(line(0, i, 1500)));
    std::this_thread::sleep_for(400ms);  // past the stall limit, but the client is still there
    EXPECT_EQ(out.state(), OutputWriter::State::Open);
    switch (c.end) {
      case End::Interrupt: interrupt.request_stop(); break;
      case End::ClosedReader: ch.close_read(); break;
      case End::StallWhileGone: gone = true; break;
    }
    out.finish();
    EXPECT_EQ(out.state(), c.state);
    EXPECT_EQ(out.stalled(), c.end == End::StallWhileGone);
    if (c.end == End::ClosedReader) {
      EXPECT_EQ(out.failure(), "Broken pipe (os error 32)");
    }
    EXPECT_FALSE(out.write_line("later"));
    // Told once, right after the state changed.
    for (int i = 0; i < 500 && closed_calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closed_calls.load(), 1);
    if (c.end != End::ClosedReader) {
      // What the pipe holds is whole lines; with the dropped ones, all of them.
      ::close(ch.write);
      ch.write = -1;
      const std::vector<std::string> got = lines_of(read_all(ch.read, 1 << 16, 0ms, 5s));
      size_t whole = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == line(0, i, 1500)) ++whole;
      }
      EXPECT_EQ(whole + out.dropped(), 9u);  // "later" included
    } else {
      EXPECT_GE(out.dropped(), 1u);
    }
  }
}

// A client that goes away while nothing is being written (its calls still
// run) is seen at once, through a pipe and a socket, as a failed write:
// without waiting for a line that would fail.
TEST(OutputWriter, AReaderGoneWhileNothingIsWrittenFailsTheOutput) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel ch = socket ? Channel::sockets() : Channel::pipe();
    std::stop_source interrupt;
    std::atomic<int> closed_calls{0};
    OutputWriter out(ch.write, interrupt.get_token(), limit(60s), [] { return false; }, [&] { ++closed_calls; });
    ASSERT_TRUE(out.write_line("first"));
    char buf[64];
    const ssize_t n = ::read(ch.read, buf, sizeof buf);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(buf, 6), "first\n");
    std::this_thread::sleep_for(300ms);  // idle, the reader still there
    EXPECT_EQ(out.state(), OutputWriter::State::Open);
    ch.close_read();
    for (int i = 0; i < 1000 && closed_calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closed_calls.load(), 1);
    EXPECT_EQ(out.state(), OutputWriter::State::Failed);
    EXPECT_EQ(out.failure(), "Broken pipe (os error 32)");
    EXPECT_FALSE(out.write_line("later"));
    EXPECT_EQ(out.dropped(), 1u);
    out.finish();
  }
}

}  // namespace
