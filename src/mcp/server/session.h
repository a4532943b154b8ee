// One Model Context Protocol session over a pair of descriptors:
// newline-delimited JSON-RPC 2.0 messages.
//
// The reader (the thread that calls `run`) reads one message at a time.
// Requests that answer from fixed data (ping, initialize, the listings, the
// refusals) are answered at once on the reader; tool calls and resource
// reads run as one task each on the process runtime, so a slow tool never
// delays other requests, and answers may leave in another order than the
// requests came. `notifications/cancelled` requests stop on the named call's
// stop token; a cancelled call gets no answer. At most `max_active_calls`
// calls run at once; later ones queue, up to `max_queued_calls` (and
// `max_call_bytes` of request text in all); past that a call is answered
// -32000 "Server overloaded" at once.
//
// Output: answers go out whole, one line each, through an OutputWriter
// (output.h), which never changes the descriptor's flags. A client that
// stops reading holds writers back (and with them the reader, so input is
// not read without bound).
//
// The end of the input ends the requests, and soon the calls: a call taken
// still runs for `end_of_input_grace` and is answered when it ends within
// it; the calls still running then are cancelled as a cancellation notice
// would cancel them (their children killed and reaped, no answer), and
// `run` returns once every answer is written, however slowly the client
// reads. So a client that closed its input never leaves a server (or a
// logcat or adb it started) behind. The session gives up on its output only on an
// interrupt (SIGINT, SIGTERM: the runtime's stop), a failed write (a closed
// pipe, a full disk), or, once the input has ended, no byte taken for
// `output_stall_limit`; the calls still running are then stopped, and the
// answers that were not written are counted (`dropped_answers`).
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

#include "mcp/server/output.h"
#include "mcp/server/server.h"
#include "utils/error.h"
#include "utils/runtime.h"

namespace qlix_lib::mcp::server {

// How long the client may take no byte of its answers, once its input has
// ended, before the session gives up on them.
inline constexpr std::chrono::seconds kOutputStallLimit{30};

// How long the calls still running when the input ends may go on before
// they are cancelled.
inline constexpr std::chrono::seconds kEndOfInputGrace{5};

// The bounds of one session.
struct SessionLimits {
  size_t max_active_calls = 256;              // tool calls and resource reads running at once
  size_t max_queued_calls = 1024;             // waiting to start
  size_t max_call_bytes = size_t{256} << 20;  // request text of the calls in progress
  // How long an output that takes nothing is waited for once the input has
  // ended.
  std::chrono::milliseconds output_stall_limit{kOutputStallLimit};
  // How long the calls still running when the input ends may go on.
  std::chrono::milliseconds end_of_input_grace{kEndOfInputGrace};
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

  // Serves until the input ends and every call taken is answered
  // (success), or the handshake fails (an error naming why: end of input
  // before the initialize request, or another first message). A stop of the
  // runtime (an interrupt) ends it at once. A failed write ends it with an
  // error naming the system's reason; answers given up (a failed write, a
  // stalled client, an interrupt) end it with an error that counts them.
  [[nodiscard]] Expected<void, Error> run();
  // Answers that were not written (or not whole).
  size_t dropped_answers() const;

 private:
  struct Call;
  enum class Phase { Handshake, Serving };
  // Handles one line; false when the handshake failed (error_ set).
  bool handle_line(std::string_view line);
  void handle_request(const nlohmann::json& id, const std::string& method, const nlohmann::json* params,
                      std::vector<std::string> argument_duplicates);
  void handle_notification(const std::string& method, const nlohmann::json* params);
  nlohmann::json initialize_result(const nlohmann::json* params, bool first);
  void spawn_call(const nlohmann::json& id, size_t request_bytes,
                  std::function<std::optional<nlohmann::json>(const Call&)> work);
  // Waits until every call taken has finished, unless the output is given
  // up, the runtime stopped or the grace after the end of the input passed
  // first.
  void await_calls();
  // Cancels every call as a cancellation notice would: the running ones are
  // stopped and answer nothing, the queued ones never start.
  void cancel_calls();
  // Gives up the calls: stops the running ones (recorded as cancelled),
  // drops the queued ones unanswered and waits for the rest.
  void end_calls();
  bool input_hung_up() const;
  bool output_open() const;
  // How the session ends once the input is done: the calls, the output.
  Expected<void, Error> conclude(std::optional<Error> failure);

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

  std::atomic<bool> input_ended_{false};

  std::mutex calls_mu_;
  std::condition_variable_any calls_cv_;
  // A running call: its stop source, whether the client cancelled it (then
  // it gets no answer), and whether it was cancelled or given up by the
  // session (then it is recorded as cancelled; it still answers if it can).
  struct Call {
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> given_up{false};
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
  // Drops the calls still waiting to start, unanswered; how many there were.
  size_t drop_queued();  // with calls_mu_ held

  // Last: it goes first, while what its callback touches is still there.
  std::unique_ptr<OutputWriter> output_;
};

}  // namespace qlix_lib::mcp::server
