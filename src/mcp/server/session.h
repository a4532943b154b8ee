// One Model Context Protocol session over a pair of descriptors:
// newline-delimited JSON-RPC 2.0 messages.
//
// The reader (the thread that calls `run`) reads one message at a time.
// Requests that answer from fixed data (ping, initialize, the listings, the
// refusals) are answered at once on the reader; tool calls and resource
// reads run as one task each on the process runtime, so a slow tool never
// delays other requests, and answers may leave in another order than the
// requests came. `notifications/cancelled` requests stop on the named call's
// stop token; a cancelled call gets no answer. Every message is written as
// one line in one piece under a lock, so lines of concurrent answers never
// mix. At most `max_active_calls` calls run at once; later ones queue, up to
// `max_queued_calls` (and `max_call_bytes` of request text in all); past
// that a call is answered -32000 "Server overloaded" at once.
//
// Output: a client that stops reading holds writers back (and with them
// the reader, so input is not read without bound). A write gives up when
// the runtime stops (an interrupt), or when the input has ended and the
// output made no progress for `output_grace`; the session then ends. A
// write that fails (a closed pipe, a full disk) ends the session with an
// error. When the input ends, calls still queued are dropped unstarted, the
// running ones are stopped and waited for, then `run` returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/server/server.h"
#include "utils/error.h"
#include "utils/runtime.h"

namespace qlix_lib::mcp::server {

// The bounds of one session.
struct SessionLimits {
  size_t max_active_calls = 256;              // tool calls and resource reads running at once
  size_t max_queued_calls = 1024;             // waiting to start
  size_t max_call_bytes = size_t{256} << 20;  // request text of the calls in progress
  // How long a stalled output is waited for once the input has ended.
  std::chrono::milliseconds output_grace{500};
};

// The code and message of the answer to a call past the bounds.
inline constexpr int kOverloadedCode = -32000;
inline constexpr const char* kOverloadedMessage = "Server overloaded: too many calls in progress";

// The protocol version this server speaks.
inline constexpr const char* kProtocolVersion = "2025-06-18";
// The client's version when it sorts below ours (byte order), else ours.
std::string negotiate_version(std::string_view requested);
// The instructions text of the handshake answer.
const std::string& instructions_text();

class Session {
 public:
  // `in_fd` and `out_fd` stay owned by the caller and open until `run`
  // returns.
  Session(NuvikServer& server, int in_fd, int out_fd, utils::Runtime& runtime, SessionLimits limits = {});
  ~Session();

  // Serves until the input ends (success) or the handshake fails (an error
  // naming why: end of input before the initialize request, or another
  // first message). A stop of the runtime (an interrupt) ends it like the
  // end of input. A failed write ends it with an error naming the system's
  // reason.
  [[nodiscard]] Expected<void, Error> run();

 private:
  enum class Phase { Handshake, Serving };
  // Handles one line; false when the handshake failed (error_ set).
  bool handle_line(std::string_view line);
  void handle_request(const nlohmann::json& id, const std::string& method, const nlohmann::json* params,
                      std::vector<std::string> argument_duplicates);
  void handle_notification(const std::string& method, const nlohmann::json* params);
  nlohmann::json initialize_result(const nlohmann::json* params, bool first);
  void spawn_call(const nlohmann::json& id, size_t request_bytes,
                  std::function<std::optional<nlohmann::json>(std::stop_token)> work);
  // Stops the running calls, drops the queued ones and waits for the rest.
  void end_calls();
  // Whether a writer waiting for the output to take bytes gives up, with
  // `stalled_since` the time of its last progress.
  bool abandon_output(std::chrono::steady_clock::time_point stalled_since) const;
  bool input_hung_up() const;

  void send(const nlohmann::json& message);
  void send_result(const nlohmann::json& id, nlohmann::json result);
  void send_error(const nlohmann::json& id, int code, const std::string& message);

  NuvikServer& server_;
  int in_fd_;
  int out_fd_;
  utils::Runtime& runtime_;
  const SessionLimits limits_;
  std::stop_token interrupted_;  // the runtime's
  Phase phase_ = Phase::Handshake;
  size_t line_bytes_ = 0;                    // of the line being handled
  std::optional<nlohmann::json> peer_info_;  // the first initialize's params
  std::optional<Error> error_;

  // The output: open, given up (a stall after the input's end, or an
  // interrupt) or failed (write_error_ says why). Read without the lock by
  // the reader, which ends the session once it is not open.
  enum class Output { Open, Abandoned, Failed };
  std::mutex write_mu_;
  std::atomic<Output> output_{Output::Open};
  std::string write_error_;  // under write_mu_
  std::atomic<bool> input_ended_{false};
  int restore_flags_ = -1;  // the output's file status flags to put back

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  // A running call: its stop source, and whether the client cancelled it
  // (then it gets no answer; a call stopped by the end of the session still
  // answers if it can).
  struct Call {
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
  };
  std::map<std::string, std::shared_ptr<Call>> calls_;  // by the id's JSON text
  size_t running_ = 0;                                  // calls not finished, queued ones included
  // Calls that run at once; later ones wait in `queued_` (in order) and
  // start as running ones finish, so a flood of slow calls holds a bounded
  // number of threads while pings and cancels are still answered.
  size_t active_ = 0;
  size_t call_bytes_ = 0;  // request text of the calls in progress
  struct Queued {
    std::string key;
    size_t bytes;
    std::function<void()> job;
  };
  std::deque<Queued> queued_;
  void start_call(std::function<void()> job);  // with calls_mu_ held
  void finish_call(size_t bytes);              // with calls_mu_ held
};

}  // namespace qlix_lib::mcp::server
