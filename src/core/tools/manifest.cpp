#include "core/tools/manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <cerrno>
#include <functional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/atomic_file.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::core::tools::manifest {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger("core::tools::manifest"); }

// A member given twice where that is not allowed.
struct DuplicateMember {
  std::string name;
};

// Tracks the objects being parsed: member names must be unique in the
// document object and in each record, while the "tools" map keeps the later
// of two records with the same name.
class DuplicateCheck {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        const bool tools_map = frames_.size() == 1 && frames_.back().object && frames_.back().last_key == "tools";
        frames_.push_back(Frame{true, tools_map, {}, {}});
        break;
      }
      case json::parse_event_t::array_start: frames_.push_back(Frame{false, false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        std::string name = parsed.get<std::string>();
        if (!f.map && !f.keys.insert(name).second) throw DuplicateMember{name};
        f.last_key = std::move(name);
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    bool map = false;  // the "tools" object: names may repeat
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames_;
};

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Expected<std::string, std::string> required_string(const json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end()) return unexpected(missing(field));
  if (!it->is_string()) return unexpected(utils::json_invalid_type(*it, "a string"));
  return it->get<std::string>();
}

Expected<std::optional<std::string>, std::string> optional_string(const json& record, const char* field) {
  auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(utils::json_invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Expected<InstalledTool, std::string> parse_record(const json& record) {
  if (!record.is_object()) return unexpected(utils::json_invalid_type(record, "struct InstalledTool with 8 elements"));
  InstalledTool tool;
  auto alias = required_string(record, "alias");
  if (!alias) return unexpected(alias.error());
  auto display_name = required_string(record, "display_name");
  if (!display_name) return unexpected(display_name.error());
  auto version = required_string(record, "version");
  if (!version) return unexpected(version.error());
  if (auto it = record.find("version_code"); it != record.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return unexpected(utils::json_invalid_type(*it, "u64"));
    tool.version_code = it->get<std::uint64_t>();
  }
  auto install_path = required_string(record, "install_path");
  if (!install_path) return unexpected(install_path.error());
  auto installed_at = required_string(record, "installed_at");
  if (!installed_at) return unexpected(installed_at.error());
  auto file_name = optional_string(record, "file_name");
  if (!file_name) return unexpected(file_name.error());
  auto checksum = optional_string(record, "checksum");
  if (!checksum) return unexpected(checksum.error());
  auto sha256 = optional_string(record, "sha256");
  if (!sha256) return unexpected(sha256.error());
  tool.alias = std::move(*alias);
  tool.display_name = std::move(*display_name);
  tool.version = std::move(*version);
  tool.install_path = fs::path(*install_path);
  tool.installed_at = std::move(*installed_at);
  tool.file_name = std::move(*file_name);
  tool.checksum = std::move(*checksum);
  tool.sha256 = std::move(*sha256);
  return tool;
}

// The whole file, or the I/O error.
Expected<std::string, IoError> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last());
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError error = IoError::last();
      ::close(fd);
      return unexpected(std::move(error));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Expected<ToolManifest, std::string> parse_manifest(std::string_view text) {
  json doc;
  try {
    DuplicateCheck check;
    doc = json::parse(text.begin(), text.end(), std::ref(check));
  } catch (const DuplicateMember& d) {
    return unexpected("duplicate field `" + d.name + "`");
  } catch (const json::exception&) {
    // The strict reader describes syntax errors with their position.
    auto strict = utils::parse_json_strict(text);
    return unexpected(strict ? std::string("invalid JSON") : strict.error().message());
  }
  if (!doc.is_object()) return unexpected(utils::json_invalid_type(doc, "struct ToolManifest with 1 element"));
  auto tools = doc.find("tools");
  if (tools == doc.end()) return unexpected(missing("tools"));
  if (!tools->is_object()) return unexpected(utils::json_invalid_type(*tools, "a map"));
  ToolManifest manifest;
  for (const auto& [name, record] : tools->items()) {
    auto tool = parse_record(record);
    if (!tool) return unexpected(tool.error());
    manifest.tools.insert_or_assign(name, std::move(*tool));
  }
  return manifest;
}

Expected<ToolManifest, Error> ToolManifest::load_from(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    logger()->debug("No manifest file at {}, using empty manifest", path.string());
    return ToolManifest{};
  }
  auto text = read_file(path);
  if (!text) return unexpected(Error("Failed to read manifest from " + path.string(), Error(text.error().message())));
  if (!utils::is_valid_utf8(*text)) {
    return unexpected(
        Error("Failed to read manifest from " + path.string(), Error("stream did not contain valid UTF-8")));
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) return unexpected(Error("Failed to parse manifest at " + path.string(), Error(manifest.error())));
  logger()->debug("Loaded manifest with {} tools", manifest->tools.size());
  return std::move(*manifest);
}

Expected<ToolManifest, Error> ToolManifest::load() {
  auto path = manifest_path();
  if (!path) return unexpected(Error::from(path.error()));
  return load_from(*path);
}

Expected<std::string, std::string> ToolManifest::to_json_text() const {
  nlohmann::ordered_json doc;
  doc["tools"] = nlohmann::ordered_json::object();
  for (const auto& [name, t] : tools) {
    nlohmann::ordered_json r;
    r["alias"] = t.alias;
    r["display_name"] = t.display_name;
    r["version"] = t.version;
    if (t.version_code) r["version_code"] = *t.version_code;
    r["install_path"] = t.install_path.string();
    r["installed_at"] = t.installed_at;
    if (t.file_name) r["file_name"] = *t.file_name;
    if (t.checksum) r["checksum"] = *t.checksum;
    if (t.sha256) r["sha256"] = *t.sha256;
    doc["tools"][name] = std::move(r);
  }
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<void, Error> ToolManifest::save_to(const fs::path& path) const {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return unexpected(Error("Failed to create manifest directory: " + parent.string(), Error(IoError(ec).message())));
    }
  }
  auto text = to_json_text();
  if (!text) return unexpected(Error("Failed to serialize manifest", Error(text.error())));
  if (auto written = utils::write_file_atomically(path, *text, {0644, 0644u, false}); !written) {
    return unexpected(Error("Failed to write manifest to " + path.string(), Error(written.error().message())));
  }
  logger()->debug("Saved manifest with {} tools to {}", tools.size(), path.string());
  return {};
}

Expected<void, Error> ToolManifest::save() const {
  auto path = manifest_path();
  if (!path) return unexpected(Error::from(path.error()));
  return save_to(*path);
}

const InstalledTool* ToolManifest::get(std::string_view name) const {
  auto it = tools.find(std::string(name));
  return it == tools.end() ? nullptr : &it->second;
}

void ToolManifest::record_install(InstalledTool tool) {
  std::string key = tool.alias;
  tools.insert_or_assign(std::move(key), std::move(tool));
}

std::optional<InstalledTool> ToolManifest::remove(std::string_view name) {
  auto it = tools.find(std::string(name));
  if (it == tools.end()) return std::nullopt;
  InstalledTool out = std::move(it->second);
  tools.erase(it);
  return out;
}

std::vector<std::string> ToolManifest::prune_stale() {
  std::vector<std::string> stale;
  for (const auto& [name, tool] : tools) {
    std::error_code ec;
    (void)fs::status(tool.install_path, ec);
    if (ec) stale.push_back(name);
  }
  for (const std::string& name : stale) {
    logger()->debug("Pruning stale manifest entry: {} (install path missing)", name);
    tools.erase(name);
  }
  return stale;
}

Expected<ManifestLock, Error> ManifestLock::acquire(const fs::path& manifest) {
  auto lock = utils::FileLock::acquire(manifest);
  if (!lock) return unexpected(Error("Failed to lock manifest " + manifest.string(), Error(lock.error().message())));
  return ManifestLock(std::move(*lock));
}

std::string rfc3339_now() {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const auto secs = time_point_cast<seconds>(now);
  auto nanos = (now - secs).count();
  if (nanos < 0) nanos = 0;
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[24];  // room for any long long the compiler cannot rule out
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  return out + "Z";
}

InstalledTool InstalledTool::create(std::string alias, std::string display_name, std::string version,
                                    std::optional<std::uint64_t> version_code, fs::path install_path,
                                    std::optional<std::string> file_name, std::optional<std::string> checksum) {
  return InstalledTool{std::move(alias),        std::move(display_name), std::move(version),   version_code,
                       std::move(install_path), rfc3339_now(),           std::move(file_name), std::move(checksum),
                       std::nullopt};
}

Expected<fs::path, config::ConfigPathError> tools_install_dir() {
  auto dir = config::config_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / "tools";
}

Expected<fs::path, config::ConfigPathError> manifest_path() {
  auto dir = config::config_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / "tools" / "manifest.json";
}

}  // namespace qlix_lib::core::tools::manifest
