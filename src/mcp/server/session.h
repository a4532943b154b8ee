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
// mix. At most `kMaxActiveCalls` calls run at once; later ones queue. When
// the input ends, the calls still running or queued are stopped and waited
// for, then `run` returns.
#pragma once

#include <atomic>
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

// Tool calls and resource reads that run at the same time in one session.
inline constexpr size_t kMaxActiveCalls = 256;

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
  Session(NuvikServer& server, int in_fd, int out_fd, utils::Runtime& runtime);
  ~Session();

  // Serves until the input ends (success) or the handshake fails (an error
  // naming why: end of input before the initialize request, or another
  // first message). A stop of the runtime (an interrupt) ends it like the
  // end of input.
  [[nodiscard]] Expected<void, Error> run();

 private:
  enum class Phase { Handshake, Serving };
  // Handles one line; false when the handshake failed (error_ set).
  bool handle_line(std::string_view line);
  void handle_request(const nlohmann::json& id, const std::string& method, const nlohmann::json* params,
                      std::vector<std::string> argument_duplicates);
  void handle_notification(const std::string& method, const nlohmann::json* params);
  nlohmann::json initialize_result(const nlohmann::json* params, bool first);
  void spawn_call(const nlohmann::json& id, std::function<std::optional<nlohmann::json>(std::stop_token)> work);

  void send(const nlohmann::json& message);
  void send_result(const nlohmann::json& id, nlohmann::json result);
  void send_error(const nlohmann::json& id, int code, const std::string& message);

  NuvikServer& server_;
  int in_fd_;
  int out_fd_;
  utils::Runtime& runtime_;
  Phase phase_ = Phase::Handshake;
  std::optional<nlohmann::json> peer_info_;  // the first initialize's params
  std::optional<Error> error_;

  std::mutex write_mu_;
  bool write_failed_ = false;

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
  std::deque<std::function<void()>> queued_;
  void start_call(std::function<void()> job);  // with calls_mu_ held
  void finish_call();                          // with calls_mu_ held
};

}  // namespace qlix_lib::mcp::server
