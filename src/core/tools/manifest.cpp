#include "core/tools/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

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
  tool.alias = std::move(*alias);
  tool.display_name = std::move(*display_name);
  tool.version = std::move(*version);
  tool.install_path = fs::path(*install_path);
  tool.installed_at = std::move(*installed_at);
  tool.file_name = std::move(*file_name);
  tool.checksum = std::move(*checksum);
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

Expected<fs::path, config::ConfigPathError> manifest_path() {
  auto dir = config::config_dir();
  if (!dir) return unexpected(dir.error());
  return *dir / "tools" / "manifest.json";
}

}  // namespace qlix_lib::core::tools::manifest
