// The answer stream of one session: whole lines written in the order they
// are handed over, by a thread of its own.
//
// The descriptor's flags are never changed: they belong to the open pipe,
// which other processes share and which outlives us. The writer waits for
// room with poll(2) instead, and hands a pipe no more than PIPE_BUF bytes
// per write (what one free slot takes without blocking) and a socket small
// pieces with MSG_DONTWAIT, so it can notice an interrupt or a stalled
// client between writes. Files and terminals take their bytes as they are.
// While there is no room, the bytes still waiting in the pipe or socket
// tell whether the client is taking any.
//
// A client that reads slowly is waited for however slowly it reads. The
// output is given up only when the interrupt token is stopped (SIGINT,
// SIGTERM), when a write fails (a closed pipe, a full disk) or a pipe or
// socket loses its reader while nothing is being written, or when, once
// `client_gone` holds (the input has ended), neither a write nor the client
// took any byte for `stall_limit`. A line is never cut short otherwise;
// lines not written (the one in progress included) are counted as dropped.
//
// Thread-safe: any thread may queue lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qlix_lib::mcp::server {

class OutputWriter {
 public:
  enum class State { Open, Abandoned, Failed };
  struct Options {
    std::chrono::milliseconds stall_limit;
    // Queued bytes past which `write_line` waits for the writer: a client
    // that stops reading holds its writers back instead of filling memory.
    size_t max_queued_bytes = size_t{1} << 20;
  };

  // `fd` stays owned by the caller and open until the writer is gone.
  // `client_gone` is asked while a write makes no progress; `on_closed`
  // runs once, on the writer's thread and without its lock, when the output
  // stops being open.
  OutputWriter(int fd, std::stop_token interrupted, Options options, std::function<bool()> client_gone,
               std::function<void()> on_closed);
  // Gives up what is still queued and joins the thread.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Queues `line` (its line feed is added). Waits while the queue is full;
  // false when the line will never be written (it is counted as dropped).
  bool write_line(std::string line);
  // Counts answers that were never queued (calls given up unanswered).
  void count_dropped(size_t n);
  // No more lines: waits until every queued line is written or the output
  // is given up.
  void finish();

  State state() const;
  // Why the output failed (State::Failed), in the system's words.
  std::string failure() const;
  // Whether the output was given up because the client took nothing for
  // `stall_limit` (else by an interrupt).
  bool stalled() const;
  size_t dropped() const;

 private:
  enum class Kind { Pipe, Socket, Other };
  enum class Outcome { Written, Interrupted, Stalled, Failed };
  void run();
  Outcome write_whole(const std::string& line);
  // Bytes the client has not taken yet (a pipe's or a socket's), or -1.
  long unread() const;
  // Whether nobody reads the pipe or socket any more.
  bool peer_closed() const;
  void close_output(State state, size_t in_progress);

  int fd_;
  Kind kind_ = Kind::Other;
  std::stop_token interrupted_;
  const Options options_;
  std::function<bool()> client_gone_;
  std::function<void()> on_closed_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool finishing_ = false;
  bool writing_ = false;  // a line is being written
  State state_ = State::Open;
  bool stalled_ = false;
  std::string failure_;
  size_t dropped_ = 0;
  bool closing_ = false;  // the destructor gives up what is left
  std::thread thread_;
};

}  // namespace qlix_lib::mcp::server
