#include "mcp/server/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "mcp/logging.h"
#include "mcp/server/guide.h"
#include "telemetry/telemetry.h"
#include "utils/json.h"

namespace qlix_lib::mcp::server {

using nlohmann::json;

namespace {

// A message longer than this is refused unread (its bytes are skipped).
constexpr size_t kMaxLine = size_t{64} << 20;

std::shared_ptr<spdlog::logger> log() { return logging::logger("qlix_lib::mcp::server"); }

std::string answers_not_written(size_t n) {
  return std::to_string(n) + (n == 1 ? " answer was" : " answers were") + " not written";
}

const char* const kUnsupported[] = {"prompts/get", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
                                    "tasks/list",  "tasks/get",        "tasks/result",        "tasks/cancel"};

std::string text_of(const json* params, const char* key) {
  if (params == nullptr || !params->is_object()) return {};
  auto it = params->find(key);
  return it != params->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string negotiate_version(std::string_view requested) {
  if (requested < std::string_view(kProtocolVersion)) return std::string(requested);
  return kProtocolVersion;
}

const std::string& instructions_text() {
  static const std::string text =
      "This server provides tools for Sorvane OS development for the Zelt Trelk.\n"
      "When developing for Zelt Trelk, you can use this server to get access the latest documentation, best "
      "practices,\n"
      "and find the right tools to help you with your development and performance tracing or optimization.";
  return text;
}

Session::Session(NuvikServer& server, int in_fd, int out_fd, utils::Runtime& runtime, SessionLimits limits)
    : server_(server),
      in_fd_(in_fd),
      out_fd_(out_fd),
      runtime_(runtime),
      limits_(limits),
      interrupted_(runtime.stop_token()) {
  output_ = std::make_unique<OutputWriter>(
      out_fd_, interrupted_, OutputWriter::Options{limits_.output_stall_limit},
      [this] { return input_ended_ || input_hung_up(); },
      [this] {
        // Wakes the reader waiting for the calls: their answers have
        // nowhere to go.
        std::lock_guard lock(calls_mu_);
        calls_cv_.notify_all();
      });
}

Session::~Session() {
  input_ended_ = true;
  end_calls();
  output_.reset();
}

size_t Session::dropped_answers() const { return output_->dropped(); }

bool Session::output_open() const { return output_->state() == OutputWriter::State::Open; }

void Session::await_calls() {
  std::unique_lock lock(calls_mu_);
  const auto until = std::chrono::steady_clock::now() + limits_.end_of_input_grace;
  const bool done = calls_cv_.wait_until(lock, interrupted_, until, [&] { return running_ == 0 || !output_open(); });
  if (done || interrupted_.stop_requested()) return;
  const size_t left = running_;
  lock.unlock();
  log()->info("The client closed its input; {} call(s) still running after {} ms are cancelled", left,
              limits_.end_of_input_grace.count());
  cancel_calls();
}

size_t Session::drop_queued() {
  const size_t dropped = queued_.size();
  while (!queued_.empty()) {
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    calls_.erase(q.key);
    --running_;
    call_bytes_ -= q.bytes;
  }
  return dropped;
}

void Session::cancel_calls() {
  std::lock_guard lock(calls_mu_);
  drop_queued();
  for (auto& [id, call] : calls_) {
    call->cancelled = true;
    call->given_up = true;
    call->stop.request_stop();
  }
  calls_cv_.notify_all();
}

void Session::end_calls() {
  std::unique_lock lock(calls_mu_);
  // Calls that never started record nothing; they are answers lost.
  const size_t unstarted = drop_queued();
  if (unstarted > 0) output_->count_dropped(unstarted);
  for (auto& [id, call] : calls_) {
    call->given_up = true;
    call->stop.request_stop();
  }
  calls_cv_.wait(lock, [&] { return running_ == 0; });
}

Expected<void, Error> Session::conclude(std::optional<Error> failure) {
  input_ended_ = true;
  // Every call taken is answered, unless its answer has nowhere to go, the
  // server is told to stop or the call outlasts the grace (then it is
  // cancelled).
  if (!failure) await_calls();
  end_calls();
  output_->finish();
  const size_t dropped = output_->dropped();
  const auto state = output_->state();
  if (state == OutputWriter::State::Failed) {
    Error e("Failed to write to standard output: " + output_->failure());
    if (dropped > 0) return unexpected(Error(e.message(), Error(answers_not_written(dropped))));
    return unexpected(std::move(e));
  }
  if (failure) return unexpected(std::move(*failure));
  if (dropped > 0) {
    const char* why = output_->stalled() ? "the client took no answer for too long" : "the server was interrupted";
    return unexpected(Error(std::string(why) + ": " + answers_not_written(dropped)));
  }
  if (phase_ == Phase::Handshake) return unexpected(Error("connection closed: initialize request"));
  return {};
}

Expected<void, Error> Session::run() {
  std::string buffer;
  bool skipping = false;  // inside a line over the limit
  char chunk[65536];
  bool open = true;
  while (open) {
    if (!output_open()) break;
    pollfd pfd{in_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 200);
    if (interrupted_.stop_requested() || !output_open()) break;
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      open = false;
    } else {
      buffer.append(chunk, static_cast<size_t>(n));
    }
    size_t start = 0;
    while (true) {
      const size_t nl = buffer.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_bytes_ = line.size();
      if (!handle_line(line)) return conclude(*error_);
      if (!output_open()) break;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxLine) {
      if (!skipping) send_error(nullptr, -32700, "Parse error: message too long");
      skipping = true;
      buffer.clear();
    }
    if (!open && !buffer.empty() && !skipping) {
      // A last message without its line feed.
      std::string last = std::move(buffer);
      buffer.clear();
      line_bytes_ = last.size();
      if (!handle_line(last)) return conclude(*error_);
    }
  }
  return conclude(std::nullopt);
}

bool Session::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  std::vector<utils::DuplicateMember> duplicates;
  auto parsed = utils::parse_json_noting_duplicates(line, duplicates);
  if (!parsed) {
    if (phase_ == Phase::Handshake) {
      error_ = Error("expected initialize request, got a message that is not JSON: " + parsed.error().message());
      return false;
    }
    send_error(nullptr, -32700, "Parse error: " + parsed.error().message());
    return true;
  }
  const json& msg = *parsed;
  const json id = msg.is_object() && msg.contains("id") ? msg["id"] : json();
  std::vector<std::string> argument_duplicates;
  for (const auto& d : duplicates) {
    if (d.object_path == "/params/arguments") {
      argument_duplicates.push_back(d.name);
    } else if (d.object_path.empty() || d.object_path == "/params") {
      if (phase_ == Phase::Handshake) {
        error_ = Error("expected initialize request, got a message with duplicate field `" + d.name + "`");
        return false;
      }
      send_error(id, -32600, "duplicate field `" + d.name + "`");
      return true;
    }
  }
  const bool valid_id = id.is_string() || id.is_number_integer();
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string() ||
      msg.value("jsonrpc", json()) != "2.0" || (msg.contains("id") && !valid_id)) {
    if (msg.is_object() && !msg.contains("method") && msg.contains("id") &&
        (msg.contains("result") || msg.contains("error"))) {
      return true;  // an answer to a request of ours; we send none
    }
    if (phase_ == Phase::Handshake) {
      error_ = Error("expected initialize request, got an invalid message");
      return false;
    }
    send_error(valid_id ? id : json(), -32600, "Invalid Request");
    return true;
  }
  const std::string method = msg["method"].get<std::string>();
  const json* params = msg.contains("params") ? &msg["params"] : nullptr;
  const bool is_request = msg.contains("id");

  if (phase_ == Phase::Handshake) {
    if (is_request && method == "ping") {
      send_result(id, json::object());
      return true;
    }
    if (is_request && method == "initialize") {
      send_result(id, initialize_result(params, true));
      phase_ = Phase::Serving;
      return true;
    }
    error_ = Error("expected initialize request, got " + method);
    return false;
  }
  if (is_request) {
    handle_request(id, method, params, std::move(argument_duplicates));
  } else {
    handle_notification(method, params);
  }
  return true;
}

json Session::initialize_result(const json* params, bool first) {
  std::string version = kProtocolVersion;
  if (first) {
    if (params != nullptr && params->is_object()) {
      if (!peer_info_) peer_info_ = *params;
      version = negotiate_version(text_of(params, "protocolVersion"));
      if (version.empty()) version = kProtocolVersion;
    }
  }
  json r;
  r["protocolVersion"] = version;
  r["capabilities"] = {{"resources", json::object()}, {"tools", json::object()}};
  r["serverInfo"] = {{"name", "nuvik-mcp"}, {"version", "1.1.0"}};
  r["instructions"] = instructions_text();
  return r;
}

void Session::handle_notification(const std::string& method, const json* params) {
  if (method == "notifications/initialized") {
    if (peer_info_) {
      server_.set_client_info(*peer_info_);
      const json client = peer_info_->value("clientInfo", json::object());
      const std::string name = client.is_object() ? client.value("name", std::string()) : std::string();
      const std::string version = client.is_object() ? client.value("version", std::string()) : std::string();
      log()->info(logging::with_fields(
          "Client initialized", {{"client_name", logging::shown(name)}, {"client_version", logging::shown(version)}}));
      telemetry::set_client_info(name, version);
    } else {
      log()->info("Client initialized (no client info available)");
    }
  } else if (method == "notifications/cancelled") {
    if (params == nullptr || !params->is_object() || !params->contains("requestId")) return;
    const std::string key = (*params)["requestId"].dump();
    std::lock_guard lock(calls_mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      it->second->cancelled = true;
      it->second->given_up = true;
      it->second->stop.request_stop();
    }
  }
  // Progress, roots and anything else: nothing to do.
}

void Session::handle_request(const json& id, const std::string& method, const json* params,
                             std::vector<std::string> argument_duplicates) {
  if (method == "ping") return send_result(id, json::object());
  if (method == "initialize") return send_result(id, initialize_result(params, false));
  if (method == "tools/list") {
    json tools = json::array();
    for (const ToolDescriptor& d : server_.tool_router().list_all()) tools.push_back(json(d.to_json()));
    return send_result(id, json{{"tools", std::move(tools)}});
  }
  if (method == "resources/list") {
    json resources = json::array();
    if (!server_.disable_perf_tools()) {
      json r;
      r["uri"] = kGuideUri;
      r["name"] = "Performance Analysis Guide";
      r["title"] = "Trelk Performance Analysis Guide";
      r["description"] = "Comprehensive guide for analyzing Zelt Trelk performance traces";
      r["mimeType"] = "text/plain";
      resources.push_back(std::move(r));
    }
    return send_result(id, json{{"resources", std::move(resources)}});
  }
  if (method == "resources/templates/list") return send_result(id, json{{"resourceTemplates", json::array()}});
  if (method == "prompts/list") return send_result(id, json{{"prompts", json::array()}});
  if (method == "completion/complete") return send_result(id, json{{"completion", {{"values", json::array()}}}});
  for (const char* m : kUnsupported) {
    if (method == m) return send_error(id, -32601, method);
  }

  if (method == "tools/call") {
    if (params == nullptr || !params->is_object() || !(*params).contains("name") || !(*params)["name"].is_string()) {
      return send_error(id, -32602, "failed to deserialize parameters: missing field `name`");
    }
    const std::string name = (*params)["name"].get<std::string>();
    const Route* route = server_.tool_router().route(name);
    if (params->contains("task") && !(*params)["task"].is_null()) {
      if (route) return send_error(id, -32602, "Tool does not support task-based invocation");
      return send_error(id, -32603, "Task processing not implemented");
    }
    if (!route) return send_error(id, -32602, "tool not found");
    auto arguments = std::make_shared<std::optional<json>>();
    if (auto it = params->find("arguments"); it != params->end() && !it->is_null()) *arguments = *it;
    auto duplicates = std::make_shared<std::vector<std::string>>(std::move(argument_duplicates));
    spawn_call(id, line_bytes_, [this, route, arguments, duplicates](const Call& running) -> std::optional<json> {
      // An interrupt ends the session before this call's answer can be
      // written, however the call itself ends.
      CallContext call{arguments->has_value() ? &**arguments : nullptr, *duplicates, running.stop.get_token(),
                       [this, &running] { return running.given_up.load() || interrupted_.stop_requested(); }};
      CallOutcome outcome = route->handler(server_, call);
      if (!outcome) return json{{"__error", {{"code", outcome.error().code}, {"message", outcome.error().message}}}};
      json r;
      r["content"] = json::array({json{{"type", "text"}, {"text", outcome->text}}});
      for (const std::string& more : outcome->more_text) r["content"].push_back(json{{"type", "text"}, {"text", more}});
      r["isError"] = outcome->is_error;
      return r;
    });
    return;
  }

  if (method == "resources/read") {
    const std::string uri = text_of(params, "uri");
    if (params == nullptr || !params->is_object() || !params->contains("uri") || !(*params)["uri"].is_string()) {
      return send_error(id, -32602, "failed to deserialize parameters: missing field `uri`");
    }
    spawn_call(id, line_bytes_, [this, uri](const Call&) -> std::optional<json> {
      telemetry::ResourceCallGuard guard = telemetry::ResourceCallGuard::make(uri);
      log()->info("Resource read: {}", logging::shown(uri));
      std::optional<std::pair<int, std::string>> refused;
      json result;
      if (uri == kGuideUri) {
        if (server_.disable_perf_tools()) {
          refused = {-32600, "Performance tools are disabled"};
        } else {
          result["contents"] = json::array(
              {json{{"uri", kGuideUri}, {"mimeType", "text"}, {"text", analysis_guide()}}});
        }
      } else {
        refused = {-32600, "Unknown resource URI: " + uri};
      }
      if (refused) guard.fail(refused->second);
      if (refused) return json{{"__error", {{"code", refused->first}, {"message", refused->second}}}};
      return result;
    });
    return;
  }
  send_error(id, -32601, method);
}

void Session::spawn_call(const json& id, size_t request_bytes,
                         std::function<std::optional<json>(const Call&)> work) {
  const std::string key = id.dump();
  auto call = std::make_shared<Call>();
  auto job = [this, id, key, call, request_bytes, work = std::move(work)]() {
    std::optional<json> answer;
    try {
      answer = work(*call);
    } catch (const std::exception& e) {
      answer = json{{"__error", {{"code", -32603}, {"message", std::string("Internal error: ") + e.what()}}}};
    }
    // A cancelled call gets no answer.
    if (answer && !call->cancelled) {
      if (answer->contains("__error")) {
        send_error(id, (*answer)["__error"]["code"].get<int>(), (*answer)["__error"]["message"].get<std::string>());
      } else {
        send_result(id, std::move(*answer));
      }
    }
    std::lock_guard lock(calls_mu_);
    if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    finish_call(request_bytes);
  };
  {
    std::lock_guard lock(calls_mu_);
    const bool room = active_ < limits_.max_active_calls || queued_.size() < limits_.max_queued_calls;
    if (room && call_bytes_ + request_bytes <= limits_.max_call_bytes) {
      calls_[key] = call;
      ++running_;
      call_bytes_ += request_bytes;
      if (active_ < limits_.max_active_calls) {
        start_call(std::move(job));
      } else {
        queued_.push_back(Queued{key, request_bytes, std::move(job)});
      }
      return;
    }
  }
  send_error(id, kOverloadedCode, kOverloadedMessage);
}

void Session::start_call(std::function<void()> job) {
  ++active_;
  runtime_.spawn_blocking(std::move(job));
}

void Session::finish_call(size_t bytes) {
  --active_;
  --running_;
  call_bytes_ -= bytes;
  if (!queued_.empty()) {
    std::function<void()> next = std::move(queued_.front().job);
    queued_.pop_front();
    start_call(std::move(next));
  }
  calls_cv_.notify_all();
}

bool Session::input_hung_up() const {
  pollfd p{in_fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

void Session::send(const json& message) {
  output_->write_line(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Session::send_result(const json& id, json result) {
  send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Session::send_error(const json& id, int code, const std::string& message) {
  send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

}  // namespace qlix_lib::mcp::server
