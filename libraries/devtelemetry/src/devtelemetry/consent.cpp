#include "devtelemetry/consent.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "devtelemetry/http.h"
#include "devtelemetry/machine_id.h"
#include "devtelemetry/platform.h"
#include "utils/file_lock.h"
#include "utils/test_seams.h"

namespace devtelemetry::consent {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("devtelemetry"); }

// The consent file's lock, held from the read to the rename of a change, so
// that a change by another process at the same moment is not written over
// with a copy read before it. Nothing when the file has no place or cannot
// be locked (the change then goes ahead as before, unguarded).
std::optional<qlix_lib::utils::FileLock> lock_consent_file(const Dir& dir) {
  auto path = consent_file_path(dir);
  if (!path) return std::nullopt;
  if (auto r = platform::create_private_dirs(path->parent_path()); !r) return std::nullopt;
  auto lock = qlix_lib::utils::FileLock::acquire(*path);
  if (!lock) {
    log()->warn(with_fields("Could not lock the consent file", "error", lock.error().message()));
    return std::nullopt;
  }
  return std::move(*lock);
}

// Rejects a member given twice in one object; otherwise accepts everything.
class DuplicateCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

template <typename T>
bool read_int(const nlohmann::json& j, const char* key, T& out, std::string* error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) {
    *error = std::string("invalid type for ") + key;
    return false;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      *error = std::string("value out of range for ") + key;
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    *error = std::string("value out of range for ") + key;
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

}  // namespace

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Expected<fs::path> consent_file_path(const Dir& dir) {
  std::optional<fs::path> d = dir ? std::optional<fs::path>(*dir / "device_data") : platform::device_data_dir();
  if (!d) return unexpected(Error("could not determine ZeltXR device_data directory"));
  return *d / "tools_consent.txt";
}

ConsentFile parse_consent_file(std::string_view text, std::string* error) {
  std::string local;
  std::string& err = error ? *error : local;
  DuplicateCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) {
    err = check.error.empty() ? "invalid JSON" : check.error;
    return ConsentFile{};
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    err = "not a JSON object";
    return ConsentFile{};
  }
  ConsentFile f;
  if (!read_int(j, "ToolId", f.tool_id, &err) || !read_int(j, "ConsentValue", f.consent_value, &err) ||
      !read_int(j, "ConsentVersion", f.consent_version, &err) ||
      !read_int(j, "LastUpdateTime", f.last_update_time, &err) ||
      !read_int(j, "UserConsentCachedValue", f.user_consent_cached_value, &err)) {
    return ConsentFile{};
  }
  if (auto it = j.find("ToolsNotified"); it != j.end()) {
    if (!it->is_array()) {
      err = "invalid type for ToolsNotified";
      return ConsentFile{};
    }
    for (const auto& v : *it) {
      nlohmann::json wrapper = {{"v", v}};
      std::int32_t id = 0;
      if (!read_int(wrapper, "v", id, &err)) return ConsentFile{};
      f.tools_notified.push_back(id);
    }
  }
  return f;
}

ConsentFile read_consent_file(const Dir& dir) {
  auto path = consent_file_path(dir);
  if (!path) return ConsentFile{};
  auto text = platform::read_file(*path);
  if (!text) return ConsentFile{};
  std::string error;
  ConsentFile f = parse_consent_file(*text, &error);
  if (!error.empty()) {
    log()->warn(with_fields("Corrupt consent file, using defaults", "path", path->string(), "error", error));
  }
  return f;
}

std::string to_json_text(const ConsentFile& f) {
  nlohmann::ordered_json j;
  j["ToolId"] = f.tool_id;
  j["ConsentValue"] = f.consent_value;
  j["ConsentVersion"] = f.consent_version;
  j["LastUpdateTime"] = f.last_update_time;
  j["UserConsentCachedValue"] = f.user_consent_cached_value;
  j["ToolsNotified"] = f.tools_notified;
  return j.dump(2);
}

Expected<void> write_consent_file(const Dir& dir, const ConsentFile& file) {
  auto path = consent_file_path(dir);
  if (!path) return unexpected(path.error());
  if (auto r = platform::create_private_dirs(path->parent_path()); !r) return unexpected(r.error());
  std::string text;
  try {
    text = to_json_text(file);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error("failed to serialize consent file", Error(e.what())));
  }
  if (auto r = platform::write_file_atomically(*path, text); !r) {
    return unexpected(Error("failed to write consent file: " + path->string(), r.error()));
  }
  return {};
}

ConsentStatus status_of(const ConsentFile& f) {
  if (f.user_consent_cached_value == 0) return ConsentStatus::OptedOut;
  if (f.user_consent_cached_value == 1) return ConsentStatus::OptedIn;
  if (f.user_consent_cached_value == 2 && f.consent_version > 0) {
    if (f.consent_value == 0) return ConsentStatus::OptedOut;
    if (f.consent_value == 1) return ConsentStatus::OptedIn;
  }
  return ConsentStatus::NotSet;
}

ConsentStatus get_status(const Dir& dir) { return status_of(read_consent_file(dir)); }

bool is_settings_change_enabled(const Dir& dir) { return read_consent_file(dir).user_consent_cached_value == 2; }

bool should_show_popup(std::uint32_t tool_id) { return should_show_popup_with_override(tool_id, std::nullopt); }

bool should_show_popup_with_override(std::uint32_t, const Dir& dir, std::int64_t now_ms) {
  const ConsentFile f = read_consent_file(dir);
  if (f.user_consent_cached_value != 2) return false;
  if (status_of(f) == ConsentStatus::NotSet) return true;
  if (f.last_update_time < 1) return false;
  const std::int64_t now = now_ms >= 0 ? now_ms : now_millis();
  return now - f.last_update_time > 31535999999LL;
}

void save(std::uint32_t tool_id, std::int32_t value) { save_with_override(tool_id, value, std::nullopt); }

namespace {

// The answer of `tool_id` recorded in `f`.
void record_answer(ConsentFile& f, std::uint32_t tool_id, std::int32_t value) {
  const auto id = static_cast<std::int32_t>(tool_id);
  std::vector<std::int32_t> ids;
  for (std::int32_t t : f.tools_notified) {
    if (std::find(ids.begin(), ids.end(), t) == ids.end()) ids.push_back(t);
  }
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  f.tools_notified = std::move(ids);
  f.tool_id = id;
  f.consent_value = value;
  f.consent_version = 1;
  f.last_update_time = now_millis();
}

}  // namespace

void save_with_override(std::uint32_t tool_id, std::int32_t value, const Dir& dir) {
  const auto lock = lock_consent_file(dir);
  ConsentFile f = read_consent_file(dir);
  record_answer(f, tool_id, value);
  if (auto r = write_consent_file(dir, f); !r) {
    log()->error(with_fields("Failed to save consent", "error", r.error().message()));
  }
}

Expected<void> save_reporting(std::uint32_t tool_id, std::int32_t value, const Dir& dir) {
  auto path = consent_file_path(dir);
  if (!path) return unexpected(path.error());
  if (auto r = platform::create_private_dirs(path->parent_path()); !r) return unexpected(r.error());
  auto lock = qlix_lib::utils::FileLock::acquire(*path);
  if (!lock) return unexpected(Error("could not lock the consent file", Error(lock.error().message())));
  ConsentFile f = read_consent_file(dir);
  record_answer(f, tool_id, value);
  return write_consent_file(dir, f);
}

std::string consent_url(const std::string& device_id) {
  std::string base;
  if (auto v = qlix_lib::utils::test_seams::value(qlix_lib::utils::test_seams::Seam::ConsentUrl)) {
    base = *v;
  } else {
    base = std::string(DEVTELEMETRY_CONSENT_BASE_URL) + "/machine_user_consent";
  }
  return base + "?machine_id=" + http::percent_encode(device_id);
}

Expected<std::optional<bool>> fetch_user_consent_inner(const std::string& device_id, std::stop_token stop) {
  const std::string url = consent_url(device_id);
  log()->debug(with_fields("Fetching remote user consent", "url", url));
  http::ClientConfig config;
  config.timeout = std::chrono::seconds(5);
  config.ca_file = qlix_lib::utils::test_seams::value(qlix_lib::utils::test_seams::Seam::TelemetryCaFile);
  auto client = http::make_client(config);
  if (!client) return unexpected(Error("failed to build HTTP client for consent fetch", client.error()));
  http::Request req;
  req.url = url;
  auto resp = (*client)->send(req, stop);
  if (!resp) return unexpected(Error("failed to send consent fetch request", resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return unexpected(Error("consent fetch failed with status " + http::status_text(resp->status)));
  }
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return unexpected(Error("failed to parse consent response JSON"));
  if (!j.is_object()) return std::optional<bool>();
  auto it = j.find("machine_user_consent");
  if (it == j.end() || it->is_null()) return std::optional<bool>();
  if (it->is_boolean()) return std::optional<bool>(it->get<bool>());
  log()->warn(with_fields("Unexpected machine_user_consent value", "other", it->dump()));
  return std::optional<bool>();
}

void refresh_remote_consent(const Dir& dir, std::stop_token stop) {
  auto id = machine_id::get_or_create(dir);
  if (!id) {
    log()->warn(with_fields("Failed to get machine ID for consent fetch", "error", id.error().message()));
    return;
  }
  auto decision = fetch_user_consent_inner(*id, stop);
  if (!decision) {
    std::string text = decision.error().message();
    for (const std::string& c : decision.error().causes()) text += ": " + c;
    log()->debug(with_fields("Remote consent fetch failed (non-fatal)", "error", text));
    return;
  }
  if (!*decision) {
    log()->debug("Remote consent fetch returned no decision");
    return;
  }
  const std::int32_t value = **decision ? 1 : 0;
  const auto lock = lock_consent_file(dir);
  ConsentFile f = read_consent_file(dir);
  if (f.user_consent_cached_value == value) return;
  if (f.user_consent_cached_value == 2) f.tools_notified.clear();
  f.user_consent_cached_value = value;
  if (auto r = write_consent_file(dir, f); !r) {
    log()->error(with_fields("Failed to save remote consent to local file", "error", r.error().message()));
    return;
  }
  log()->info(with_fields("Updated cached user consent from remote", "consent", **decision));
}

}  // namespace devtelemetry::consent
