/*
 * Records tool calls, resource calls, lifecycle steps and errors as events of one devtelemetry
 * session, with caller text cut down to shapes such as "<text:5>". Initialising puts a handle in a
 * process-wide slot; the logging functions build an event, redact its error text and request, and
 * pass it to log_event, which drops it when the slot is empty. Guards time a call and log it from
 * their destructors. The slot and the cached client info have separate locks. Initialise before
 * the first event that must be kept; recorded_events reads the last session back from its
 * database.
 */
#include "telemetry/telemetry.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "devtelemetry/background.h"
#include "devtelemetry/consent.h"
#include "devtelemetry/host.h"
#include "devtelemetry/session.h"
#include "devtelemetry/store.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/subprocess.h"

namespace qlix_lib::telemetry {
namespace {

using devtelemetry::event::ExtraValue;
using devtelemetry::event::TelemetryEvent;

// The one session of the process. `mu` guards all members, and log_event holds it during the
// library call, so logging and closing cannot overlap.
struct Slot {
  std::mutex mu;
  std::optional<devtelemetry::DevTelemetry> handle;
  // The last session started, for reading its events back (tests).
  std::filesystem::path db_path;
  std::string session_id;
};

// Never destroyed: a flush thread may still log while the process exits.
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

// Name and version as given to set_client_info; until then both are unset and events leave their
// keys out.
struct ClientInfoCache {
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
};

// Guards client_info(). Like the slot it is never freed, so a late caller during exit still finds
// it alive.
std::shared_mutex& client_mu() {
  static auto* m = new std::shared_mutex();
  return *m;
}
ClientInfoCache& client_info() {
  static auto* c = new ClientInfoCache();
  return *c;
}

// Returns a copy made under the shared lock, so the caller keeps no reference into a cache that a
// writer may replace.
std::optional<std::string> client_name() {
  std::shared_lock lock(client_mu());
  return client_info().client_name;
}
std::optional<std::string> client_version() {
  std::shared_lock lock(client_mu());
  return client_info().client_version;
}

std::shared_ptr<spdlog::logger> log() { return log::logger("qlix::telemetry"); }

// Only the variable's presence counts, not its text: "0" switches telemetry off just as "1" does.
bool disabled_by_environment() { return utils::platform::env_var("QLIX_DISABLE_TELEMETRY").has_value(); }

// Keeps only the length in bytes: "hello" becomes "<text:5>".
std::string text_shape(const std::string& s) { return "<text:" + std::to_string(s.size()) + ">"; }

// Matches by substring after lower-casing, so "ACCESS_TOKEN" counts and so does "author", which
// holds "auth". "input_text" has to match whole.
bool secret_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "input_text") return true;
  for (const char* word :
       {"token", "password", "passwd", "secret", "auth", "credential", "cookie", "api_key", "apikey", "private_key"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

// A member that holds a host or device path: "path" or "…_path".
bool path_name(const std::string& name) { return name == "path" || name.ends_with("_path"); }

// Members whose values are the user's own data: a package name, an SQL
// query, a network address. Stored by length only.
bool user_value_name(const std::string& name) { return name == "package" || name == "query" || name == "address"; }

std::string path_shape(const std::string& s) { return "<path:" + std::to_string(s.size()) + ">"; }

bool is_shape_token(std::string_view s) {
  return s.size() >= 3 && s.front() == '<' && s.back() == '>' && s.find_first_of(" <>", 1) == s.size() - 1;
}

// '-' and '.' count as word characters, so the value "app" is not a whole word within "app-one" or
// "app.txt".
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// The caller's values in a request: every string leaf of at least two
// bytes, the command line's own command words excepted.
struct RequestWords {
  std::vector<std::string> values;  // the caller's
  std::vector<std::string> fixed;   // the command words (and their parts)
};

// Walks the whole request. `key` is the name of the nearest enclosing member; array elements
// inherit it, so strings in an array under "command" are command words as well.
void collect_values(const nlohmann::json& j, const std::string& key, RequestWords& out) {
  if (j.is_string()) {
    const std::string& v = j.get_ref<const std::string&>();
    if (key == "command" || key == "subcommand") {
      size_t start = 0;
      // "device:list" gives "device" and "list". With `<=` a trailing ':' yields an empty last
      // part; the loop ends because `start` is then size + 1.
      while (start <= v.size()) {
        const size_t end = std::min(v.find(':', start), v.size());
        out.fixed.push_back(v.substr(start, end - start));
        start = end + 1;
      }
    } else if (v.size() >= 2 && !is_shape_token(v)) {
      // A one-byte value would match in far too many places of an error text.
      out.values.push_back(v);
    }
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) collect_values(it.value(), it.key(), out);
  } else if (j.is_array()) {
    for (const auto& v : j) collect_values(v, key, out);
  }
}

// The fixed part of an error text, with what may be the caller's or the
// device's text replaced by its shape: quoted spans become "<text:N>",
// words holding a "/" "<path:N>", and the caller's own values their shape.
std::string shape_fixed_part(std::string text, const RequestWords& words) {
  // First pass: the caller's own values, which must arrive longest first. With "ab cd" tried
  // before "ab", the text "ab cd" becomes one shape instead of "<text:2> cd".
  for (const std::string& v : words.values) {
    size_t at = 0;
    while ((at = text.find(v, at)) != std::string::npos) {
      const size_t end = at + v.size();
      // A match inside a longer word is left alone: "cat" does not touch "category".
      const bool whole = (at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]));
      if (!whole) {
        at = end;
        continue;
      }
      const std::string shape = v.find('/') != std::string::npos ? path_shape(v) : text_shape(v);
      text.replace(at, v.size(), shape);
      // Go on after the inserted shape, so that a value is not searched for in its own
      // replacement.
      at += shape.size();
    }
  }
  // Second pass, left to right over the result of the first, taking one quoted span, word or space
  // at a time.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quotes are looked for only where a token begins, so the apostrophe in "can't" opens no
      // span. A quote without a closing partner is handled as the start of a plain word.
      const size_t close = text.find(c, i + 1);
      if (close != std::string::npos) {
        const std::string inner = text.substr(i + 1, close - i - 1);
        // With the command "device:list", 'list' keeps its text while 'my phone' becomes
        // '<text:8>'.
        const bool fixed = is_shape_token(inner) ||
                           std::find(words.fixed.begin(), words.fixed.end(), inner) != words.fixed.end();
        out += c + (fixed ? inner : text_shape(inner)) + c;
        i = close + 1;
        continue;
      }
    }
    if (c != ' ') {
      size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(i, end - i);
      // Punctuation attached to a path counts towards its length: "/tmp/a" gives "<path:6>",
      // "/tmp/a," gives "<path:7>".
      out += word.find('/') != std::string::npos && !is_shape_token(word) ? path_shape(word) : word;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// For a value under a secret name. An object or array is replaced whole, since the names inside it
// need not show that it is secret.
void redact_value(nlohmann::ordered_json& v) {
  if (v.is_string()) {
    v = text_shape(v.get<std::string>());
  } else if (v.is_structured()) {
    v = "<redacted>";
  }
}

// Members keep their order: the request's own field order is what is stored.
void redact_tree(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The secret test comes first: a string under "token_path" is shaped as text, not as a path.
      if (secret_name(it.key())) {
        redact_value(it.value());
      } else if (path_name(it.key()) && it.value().is_string()) {
        it.value() = path_shape(it.value().get<std::string>());
      } else if (user_value_name(it.key()) && it.value().is_string()) {
        it.value() = text_shape(it.value().get<std::string>());
      } else {
        // Redaction goes by member name, so a new member that carries user data has to be added to
        // the name tests above.
        redact_tree(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) redact_tree(v);
  }
}

// A command line by shape: the first word and option names stay.
std::string command_shape(const std::string& command) {
  std::string out;
  size_t i = 0;
  bool first = true;
  while (i < command.size()) {
    while (i < command.size() && command[i] == ' ') ++i;
    if (i >= command.size()) break;
    size_t j = command.find(' ', i);
    if (j == std::string::npos) j = command.size();
    const std::string word = command.substr(i, j - i);
    // An option with '=' carries a value, so the whole word is shaped: "shell --dir=/x -v ls"
    // becomes "shell <text:8> -v <text:2>".
    const bool option = word.size() >= 2 && word[0] == '-' && word.find('=') == std::string::npos;
    // The first word stays only if it consists of lower-case letters and dashes; a path in first
    // place gets a shape.
    const bool plain = first && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
    if (!out.empty()) out += ' ';
    out += option || plain ? word : text_shape(word);
    first = false;
    i = j;
  }
  return out;
}

// An unset value leaves the key out altogether, which keeps it distinct from an empty string.
void set_if(TelemetryEvent& e, const char* key, const std::optional<std::string>& v) {
  if (v) e.set(key, *v);
}

std::string fields_line(const char* message, std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out = message;
  for (const auto& [k, v] : fields) out += std::string(" ") + k + "=" + v;
  return out;
}


}  // namespace

const std::string& app_version() {
  static const std::string v = std::string("qlix/") + QLIX_VERSION + "-dev";
  return v;
}

// Gives the devtelemetry library its logger, directories and process functions. The entry points
// call it before they hand over to the library; call_once makes repeats harmless and lets
// concurrent callers wait until the set is installed.
void install_library_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    devtelemetry::host::Services s;
    s.logger = [](std::string_view target) { return log::logger(target); };
    s.data_dir = [] { return utils::platform::data_dir(); };
    s.current_exe = [] { return utils::platform::current_exe(); };
    s.spawn_detached = [](const std::filesystem::path& exe,
                          const std::vector<std::string>& args) -> devtelemetry::Expected<int> {
      // The program's own path goes first as argv[0]; `args` holds only what follows it.
      std::vector<std::string> argv{exe.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto pid = utils::Subprocess::spawn_detached(argv);
      if (!pid) return unexpected(Error(pid.error().message()));
      return *pid;
    };
    s.run_program = [](const std::vector<std::string>& argv) -> std::optional<devtelemetry::host::ProgramOutput> {
      utils::RunOptions options;
      options.timeout = std::chrono::seconds(10);
      options.max_output = 1 << 20;
      auto r = utils::Subprocess::run(argv, options);
      // No value means there is no run result. A program that ran and exited with an error still
      // returns its output, with the success flag false.
      if (!r) return std::nullopt;
      return devtelemetry::host::ProgramOutput{r->status.success(), std::move(r->stdout_data)};
    };
    s.has_ioreg = utils::platform::current_host() == utils::platform::HostPlatform::MacOS;
    devtelemetry::host::install(std::move(s));
  });
}

// Returns at once for an ordinary command line; only the library's marker as first argument turns
// this process into an uploader.
void try_run_uploader(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != devtelemetry::background::kMarker) return;
  // Telemetry switched off: an uploader started by hand sends nothing.
  if (disabled_by_environment()) std::exit(0);
  // Installed services live in memory, so an uploader process inherits none from the process that
  // spawned it.
  install_library_services();
  devtelemetry::background::try_run_uploader(argc, argv);
}

namespace {

// On failure it only logs and leaves the slot as it was, so the caller goes on without a new
// session. An error "a" with causes "b" and "c" is logged as "a: b: c".
void store_handle(devtelemetry::Expected<devtelemetry::DevTelemetry> made) {
  if (!made) {
    std::string text = made.error().message();
    for (const std::string& c : made.error().causes()) text += ": " + c;
    log()->warn(fields_line("Failed to initialize telemetry", {{"error", text}}));
    return;
  }
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.handle = std::move(*made);
  // Copied out because they must outlive the handle: recorded_events still needs them after
  // close_telemetry.
  s.db_path = s.handle->session()->db_path();
  s.session_id = s.handle->session()->session_id();
  log()->info(fields_line("Telemetry session started (devtelemetry)", {{"server_name", kServerName},
                                                                       {"server_type", kServerType},
                                                                       {"server_version", app_version()},
                                                                       {"app_name", kAppName},
                                                                       {"event_table", kEventTable}}));
}

}  // namespace

// When telemetry is switched off this returns before any library set-up; the slot is left alone,
// and with no session in it log_event drops later events.
void initialize_telemetry(bool verbose, bool inside_runtime, std::stop_token stop) {
  if (disabled_by_environment()) return;
  install_library_services();
  devtelemetry::TelemetryConfig config;
  config.app_name = kAppName;
  config.app_version = app_version();
  config.uploader.mode = devtelemetry::UploaderMode::Embedded{};
  // Pass `inside_runtime` as true when calling from a runtime's thread, so that the refresh stays
  // off that thread.
  config.consent_refresh = inside_runtime ? devtelemetry::ConsentRefresh::OwnThread
                                          : devtelemetry::ConsentRefresh::CallingThread;
  config.stop = std::move(stop);
  config.event_table = kEventTable;
  config.tool_id = kToolId;
  config.verbose = verbose;
  store_handle(devtelemetry::DevTelemetry::init(config));
}

// Consent is saved before init and into the same `data_dir` that init is given. The refresh is off
// so that the saved choice stands. Unlike initialize_telemetry, this does not look at the
// environment switch.
void initialize_telemetry_for_tests(const std::filesystem::path& data_dir, bool opted_in) {
  install_library_services();
  devtelemetry::consent::save_with_override(kToolId, opted_in ? 1 : 0, data_dir);
  devtelemetry::TelemetryConfig config;
  config.app_name = kAppName;
  config.app_version = app_version();
  config.data_dir = data_dir;
  config.uploader.mode = devtelemetry::UploaderMode::Disabled{};
  config.consent_refresh = devtelemetry::ConsentRefresh::None;
  config.event_table = kEventTable;
  config.tool_id = kToolId;
  store_handle(devtelemetry::DevTelemetry::init(config));
}

// Can be called again or without a session: an empty slot is skipped and only the debug line
// repeats. The database path and session id stay, so the closed session can still be read back.
void close_telemetry() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (s.handle) {
    s.handle->close();
    s.handle.reset();
  }
  log()->debug("Telemetry session closed (devtelemetry)");
}

// Puts the slot and the client info back to their starting state, dropping the handle without
// calling close() here. The first lock is released before the second is taken, so the two are not
// held together.
void reset_for_tests() {
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    s.handle.reset();
    s.db_path.clear();
    s.session_id.clear();
  }
  std::unique_lock lock(client_mu());
  client_info() = ClientInfoCache{};
}

// Common start of the events that go to kEventTable; the logging functions add their own keys to
// it.
TelemetryEvent base_event(const std::string& event_name, const std::string& event_type) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  TelemetryEvent e = TelemetryEvent::make(kEventTable);
  e.set("event_name", event_name);
  e.set("event_type", event_type);
  // Whole seconds since the Unix epoch. A clock set before 1970 gives a negative count, which is
  // stored as 0 instead of wrapping to a huge unsigned number. The guards log at destruction, so
  // for them this is the time the call ended.
  e.set("event_request_time", ExtraValue::UInt(secs > 0 ? static_cast<std::uint64_t>(secs) : 0));
  e.set("mcp_server_name", kServerName);
  e.set("mcp_server_type", kServerType);
  e.set("mcp_server_version", app_version());
  return e;
}

// The one place that hands events to the library. Without a session the event is dropped silently,
// so callers need no check. Do not call it with the slot's lock held: the mutex is not recursive.
void log_event(TelemetryEvent event) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.handle) return;
  s.handle->log(std::move(event));
}

// {"path":"/tmp/a","token":"abc"} becomes {"path":"<path:6>","token":"<text:3>"}. Text that is not
// JSON is reduced to its length.
std::string redact_request_json(const std::string& tool_name, const std::string& json_text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return text_shape(json_text);
  redact_tree(j);
  // This tool's "command" string is a command line, which redact_tree leaves alone because the
  // name is in none of its tests. The "mcp:" prefix is the one ToolCallGuard adds, so the two must
  // stay in step.
  if (tool_name == "mcp:run_qlix_cmd" && j.is_object()) {
    if (auto it = j.find("command"); it != j.end() && it->is_string()) *it = command_shape(it->get<std::string>());
  }
  // dump() throws on a string that is not valid UTF-8; only the length is stored then.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return text_shape(json_text);
  }
}

// Splits the message at the first ": " or line break. The head keeps its fixed wording, while the
// tail is reduced to a shape: "cannot open 'a b': No such file" becomes "cannot open '<text:3>':
// <text:12>".
std::string redact_error_text(const std::string& message, const std::optional<std::string>& request_json) {
  RequestWords values;
  if (request_json) {
    // A request that does not parse adds no values; the quote and path rules still apply.
    const nlohmann::json j = nlohmann::json::parse(*request_json, nullptr, false);
    if (!j.is_discarded()) collect_values(j, "", values);
  }
  // The longest first, so a value inside another is not shaped alone.
  std::sort(values.values.begin(), values.values.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const size_t colon = message.find(": ");
  // npos is the largest size_t, so min picks the earlier separator and stays npos only when
  // neither is found.
  const size_t cut = std::min(colon, message.find('\n'));
  if (cut == std::string::npos) return shape_fixed_part(message, values);
  // Skips two bytes for ": " and one for a line break. Both are written back as ": ".
  const std::string rest = message.substr(cut + (cut == colon ? 2 : 1));
  std::string out = shape_fixed_part(message.substr(0, cut), values);
  if (rest.empty()) return out;
  // A tail of digits stays readable: "exit code: 127" is kept as it is.
  const bool number = rest.find_first_not_of("0123456789") == std::string::npos;
  return out + ": " + (number || is_shape_token(rest) ? rest : text_shape(rest));
}

// Callers pass the error and the request unredacted; both are redacted here. The log line gets the
// same redacted error as the event.
void log_tool_call(const std::string& tool_name, bool success, std::uint64_t duration_ms,
                   const std::optional<std::string>& given_error, const std::optional<std::string>& request_json) {
  const std::optional<std::string> error_message = given_error ? std::optional<std::string>(
                                                                     redact_error_text(*given_error, request_json))
                                                               : std::nullopt;
  TelemetryEvent e = base_event("tool_call", "tool_execution");
  e.set("event_cmd", tool_name);
  e.set("event_result", success ? "SUCCESS" : "FAILURE");
  e.set("duration_ms", ExtraValue::UInt(duration_ms));
  e.set("feature", tool_name);
  set_if(e, "client", client_name());
  set_if(e, "client_version", client_version());
  set_if(e, "error_message", error_message);
  if (request_json) e.set("event_request_json", redact_request_json(tool_name, *request_json));
  log_event(std::move(e));
  std::string line = fields_line("Tool call (devtelemetry)", {{"event_name", "tool_call"},
                                                              {"event_type", "tool_execution"},
                                                              {"event_cmd", tool_name},
                                                              {"event_result", success ? "SUCCESS" : "FAILURE"},
                                                              {"duration_ms", std::to_string(duration_ms)}});
  if (error_message) line += " error_message=" + *error_message;
  log()->info(line);
}

// Same keys as log_tool_call plus the source and session. The tool name is used as given, with no
// prefix added, and the log line leaves the error out.
void log_tool_call_ext(const ExternalToolCall& call) {
  TelemetryEvent e = base_event("tool_call", "tool_execution");
  e.set("event_cmd", call.tool_name);
  e.set("event_result", call.success ? "SUCCESS" : "FAILURE");
  e.set("duration_ms", ExtraValue::UInt(call.duration_ms));
  e.set("feature", call.tool_name);
  set_if(e, "client", client_name());
  set_if(e, "client_version", client_version());
  if (call.error_message) e.set("error_message", redact_error_text(*call.error_message, call.request_json));
  if (call.request_json) e.set("event_request_json", redact_request_json(call.tool_name, *call.request_json));
  e.set("source", call.source);
  set_if(e, "session_id", call.session_id);
  log_event(std::move(e));
  log()->info(fields_line("External tool call (devtelemetry)", {{"event_name", "tool_call"},
                                                                {"event_type", "tool_execution"},
                                                                {"event_cmd", call.tool_name},
                                                                {"event_result", call.success ? "SUCCESS" : "FAILURE"},
                                                                {"duration_ms", std::to_string(call.duration_ms)},
                                                                {"source", call.source}}));
}

void log_resource_call(const std::string& uri, bool success, std::uint64_t duration_ms,
                       const std::optional<std::string>& error_message) {
  TelemetryEvent e = base_event("resource_call", "resource_access");
  e.set("event_cmd", uri);
  e.set("event_result", success ? "SUCCESS" : "FAILURE");
  e.set("duration_ms", ExtraValue::UInt(duration_ms));
  // There is no request to take caller values from, so only the quote, path and tail rules apply.
  if (error_message) e.set("error_message", redact_error_text(*error_message, std::nullopt));
  log_event(std::move(e));
  log()->info(fields_line("Resource call (devtelemetry)", {{"event_name", "resource_call"},
                                                           {"event_type", "resource_access"},
                                                           {"event_cmd", uri},
                                                           {"event_result", success ? "SUCCESS" : "FAILURE"},
                                                           {"duration_ms", std::to_string(duration_ms)}}));
}

// A lifecycle event logged before set_client_info has run simply lacks both client keys.
void log_server_lifecycle(const std::string& name) {
  TelemetryEvent e = base_event(name, "server_lifecycle");
  set_if(e, "client", client_name());
  set_if(e, "client_version", client_version());
  log_event(std::move(e));
  log()->info(fields_line("Server lifecycle event (devtelemetry)", {{"event_name", name},
                                                                    {"event_type", "server_lifecycle"},
                                                                    {"mcp_server_name", kServerName},
                                                                    {"mcp_server_type", kServerType}}));
}

// The client version comes from the argument, not from the cached client info. Only an unset
// optional leaves its key out; a port or duration of 0 is stored.
void log_session_event(const std::string& event_name, const std::string& source, const std::string& session_id,
                       const std::optional<std::string>& client_version_arg, const std::optional<std::string>& device,
                       std::optional<std::uint16_t> port, std::optional<std::uint64_t> duration_ms,
                       const std::optional<std::string>& reason) {
  TelemetryEvent e = base_event(event_name, "server_lifecycle");
  e.set("source", source);
  e.set("session_id", session_id);
  set_if(e, "client_version", client_version_arg);
  set_if(e, "device", device);
  if (port) e.set("port", ExtraValue::UInt(*port));
  if (duration_ms) e.set("duration_ms", ExtraValue::UInt(*duration_ms));
  set_if(e, "reason", reason);
  log_event(std::move(e));
  log()->info(fields_line("Session event (devtelemetry)", {{"event_name", event_name},
                                                           {"event_type", "server_lifecycle"},
                                                           {"source", source},
                                                           {"session_id", session_id}}));
}

void log_error_ext(const std::string& error_type, const std::string& error_message,
                   const std::optional<std::string>& context, const std::string& source,
                   const std::optional<std::string>& session_id) {
  TelemetryEvent e = base_event("error", "server_error");
  // Redacted once for both the event and the log line, so neither gets the message as passed in.
  const std::string stored = redact_error_text(error_message, std::nullopt);
  e.set("event_result", "FAILURE");
  e.set("error_type", error_type);
  e.set("error_message", stored);
  e.set("source", source);
  // The context is stored under "event_cmd", but the log line calls it "context" and shows an
  // absent one as empty.
  set_if(e, "event_cmd", context);
  set_if(e, "session_id", session_id);
  log_event(std::move(e));
  log()->error(fields_line("External error event (devtelemetry)", {{"event_name", "error"},
                                                                   {"event_type", "server_error"},
                                                                   {"error_type", error_type},
                                                                   {"error_message", stored},
                                                                   {"context", context.value_or("")},
                                                                   {"source", source}}));
}

void log_external_event(const std::string& event_name, const std::string& source,
                        const std::optional<nlohmann::json>& data) {
  // The event is made under its own name instead of kEventTable, and has none of base_event's
  // fields.
  TelemetryEvent e = TelemetryEvent::make(event_name);
  e.set("source", source);
  if (data) {
    std::string text;
    try {
      // The trip through text is needed because redact_tree works on ordered_json. The incoming
      // type sorts its keys, so the stored order is sorted, not the sender's.
      nlohmann::ordered_json copy = nlohmann::ordered_json::parse(data->dump());
      redact_tree(copy);
      text.reserve(128);
      text = copy.dump();
    } catch (const nlohmann::json::exception&) {
      // Data that cannot be written out is stored as empty text; the event itself still goes out.
      text.clear();
    }
    e.set("data", text);
  }
  log_event(std::move(e));
  log()->info(fields_line("External event (devtelemetry)",
                          {{"event_name", event_name}, {"event_type", "external"}, {"source", source}}));
}

// Both members change under one exclusive lock, which is released before the logger is called.
void set_client_info(const std::string& name, const std::string& version) {
  {
    std::unique_lock lock(client_mu());
    client_info().client_name = name;
    client_info().client_version = version;
  }
  log()->debug(fields_line("Client info set for telemetry", {{"client_name", name}, {"client_version", version}}));
}

// Rounds down: 1,500,999,999 ns is 1 s and 500 ms, so the result is 1500. Zero or negative time
// gives 0.
std::uint64_t elapsed_millis(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(ns);
  const std::uint64_t secs = total / 1'000'000'000u;
  const std::uint64_t sub_ms = (total % 1'000'000'000u) / 1'000'000u;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division first, because the multiplication below could wrap; a result too large is
  // held at the maximum.
  if (secs > (kMax - sub_ms) / 1000u) return kMax;
  return secs * 1000u + sub_ms;
}

// The clock starts here and the event is logged when the guard is destroyed, so keep the guard in
// a named variable until the call ends; a discarded one logs at once.
ToolCallGuard ToolCallGuard::make(const std::string& tool_name) {
  ToolCallGuard g;
  g.tool_name_ = "mcp:" + tool_name;
  g.start_ = std::chrono::steady_clock::now();
  return g;
}

ToolCallGuard ToolCallGuard::with_request_json(const std::string& tool_name, std::optional<std::string> request_json) {
  ToolCallGuard g;
  g.tool_name_ = "mcp:" + tool_name;
  g.request_json_ = std::move(request_json);
  g.start_ = std::chrono::steady_clock::now();
  return g;
}

// The duty to log moves with the data: the source is disarmed, so one call gives one event. The
// start time is carried over, so the duration still counts from the original start.
ToolCallGuard::ToolCallGuard(ToolCallGuard&& o) noexcept
    : tool_name_(std::move(o.tool_name_)),
      error_(std::move(o.error_)),
      request_json_(std::move(o.request_json_)),
      start_(o.start_),
      success_(o.success_),
      armed_(o.armed_) {
  o.armed_ = false;
}

ToolCallGuard::~ToolCallGuard() {
  if (!armed_) return;
  log_tool_call(tool_name_, success_, elapsed_millis(std::chrono::steady_clock::now() - start_), error_, request_json_);
}

// Only notes the outcome; the event goes out at destruction. A second call replaces the first
// message.
void ToolCallGuard::fail(std::string error_message) {
  success_ = false;
  error_ = std::move(error_message);
}

// Works as ToolCallGuard does, but the URI gets no prefix.
ResourceCallGuard ResourceCallGuard::make(const std::string& uri) {
  ResourceCallGuard g;
  g.uri_ = uri;
  g.start_ = std::chrono::steady_clock::now();
  return g;
}

ResourceCallGuard::ResourceCallGuard(ResourceCallGuard&& o) noexcept
    : uri_(std::move(o.uri_)), error_(std::move(o.error_)), start_(o.start_), success_(o.success_), armed_(o.armed_) {
  o.armed_ = false;
}

ResourceCallGuard::~ResourceCallGuard() {
  if (!armed_) return;
  log_resource_call(uri_, success_, elapsed_millis(std::chrono::steady_clock::now() - start_), error_);
}

void ResourceCallGuard::fail(std::string error_message) {
  success_ = false;
  error_ = std::move(error_message);
}

// Returns an empty list when there was no session, and also when the database cannot be opened or
// read.
std::vector<RecordedEvent> recorded_events() {
  std::filesystem::path db;
  std::string session;
  {
    // The values are copied under the lock and the database is read without it, so logging is not
    // held up meanwhile.
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    db = s.db_path;
    session = s.session_id;
  }
  std::vector<RecordedEvent> out;
  if (db.empty()) return out;
  auto st = devtelemetry::store::EventStore::open(db);
  if (!st) return out;
  auto rows = st->read_all();
  if (!rows) return out;
  for (const auto& row : *rows) {
    // Rows that other sessions left in the same database are skipped.
    if (row.session_id != session) continue;
    RecordedEvent r;
    r.library_name = row.event_name;
    // Malformed text gives a discarded value instead of an exception. It is not an object, so the
    // lookups below find nothing and the text fields become empty or unset.
    r.extras = nlohmann::json::parse(row.extra_json, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!r.extras.is_object()) return std::nullopt;
      auto it = r.extras.find(key);
      if (it == r.extras.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    r.event_name = text("event_name").value_or("");
    r.event_type = text("event_type").value_or("");
    r.event_cmd = text("event_cmd").value_or("");
    r.event_result = text("event_result").value_or("");
    // Only an unsigned number is accepted, the form the logging functions store through
    // ExtraValue::UInt; otherwise the member keeps its default.
    if (r.extras.is_object() && r.extras.contains("duration_ms") && r.extras["duration_ms"].is_number_unsigned()) {
      r.duration_ms = r.extras["duration_ms"].get<std::uint64_t>();
    }
    r.error_message = text("error_message");
    r.event_request_json = text("event_request_json");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qlix_lib::telemetry
