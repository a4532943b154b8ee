#include "telemetry/telemetry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qlix_lib::telemetry {
namespace {

struct Slot {
  std::mutex mu;
  bool active = false;
  bool closed = false;
  std::vector<RecordedEvent> events;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void try_run_uploader(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--devtelemetry-upload") != 0) return;
  // Events are kept in memory only, so nothing is ever pending for an uploader.
  std::exit(0);
}

void initialize_telemetry(bool /*verbose*/) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (s.active) return;
  s.active = true;
  s.closed = false;
}

void log_server_lifecycle(const std::string& name) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.active) return;
  RecordedEvent e;
  e.event_name = "server_lifecycle";
  e.event_type = name;
  e.client_name = s.client_name;
  e.client_version = s.client_version;
  s.events.push_back(std::move(e));
}

void log_tool_call(const std::string& tool_name, bool success, std::uint64_t duration_ms,
                   const std::optional<std::string>& error_message,
                   const std::optional<std::string>& request_json) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.active) return;
  RecordedEvent e;
  e.event_name = "tool_call";
  e.event_type = "tool_execution";
  e.event_cmd = tool_name;
  e.event_result = success ? "SUCCESS" : "FAILURE";
  e.duration_ms = duration_ms;
  e.error_message = error_message;
  e.event_request_json = request_json;
  s.events.push_back(std::move(e));
}

void log_resource_call(const std::string& uri, bool success, std::uint64_t duration_ms,
                       const std::optional<std::string>& error_message) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.active) return;
  RecordedEvent e;
  e.event_name = "resource_call";
  e.event_type = "resource_read";
  e.event_cmd = uri;
  e.event_result = success ? "SUCCESS" : "FAILURE";
  e.duration_ms = duration_ms;
  e.error_message = error_message;
  s.events.push_back(std::move(e));
}

void set_client_info(const std::string& name, const std::string& version) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.client_name = name;
  s.client_version = version;
}

void close_telemetry() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.active) return;
  s.active = false;
  s.closed = true;
}

std::vector<RecordedEvent> recorded_events() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.events;
}

void reset_for_tests() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.active = false;
  s.closed = false;
  s.events.clear();
  s.client_name.reset();
  s.client_version.reset();
}

}  // namespace qlix_lib::telemetry
