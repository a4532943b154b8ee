// The projects the hub knows and the projects found by scanning a folder.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "commands/unity/unity.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::commands::unity {
namespace fs = std::filesystem;
namespace cu = core::unity;

namespace {

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::commands::unity"); }

constexpr const char* kTick = "\xE2\x9C\x93";  // U+2713

// Reads in binary mode so the bytes arrive unchanged, and refuses invalid UTF-8 before the JSON
// parser sees it. An empty file is a success with empty text.
Expected<std::string, std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected(IoError::last().message());
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return unexpected(IoError::last().message());
  std::string text = s.str();
  if (!utils::is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Parses a hub file, refusing a repeated member among `keys` (at the
// object paths `where` accepts) and a wrong top-level type.
Expected<nlohmann::json, std::string> parse_hub_json(const std::string& text, const char* record,
                                                     bool (*repeated_key_is_fatal)(const utils::DuplicateMember&)) {
  std::vector<utils::DuplicateMember> dups;
  auto doc = utils::parse_json_noting_duplicates(text, dups);
  if (!doc) return unexpected(doc.error().message());
  // The caller decides which repeats matter. The first fatal one becomes the error, and the others
  // are tolerated with the value the parser kept.
  for (const auto& d : dups) {
    if (repeated_key_is_fatal(d)) return unexpected("duplicate field `" + d.name + "`");
  }
  if (!doc->is_object()) return unexpected("invalid type: " + std::string(doc->type_name()) + ", expected " + record);
  return *doc;
}

// A failed version lookup becomes the word `unknown`, so a project that has been moved or deleted
// still gets a record.
std::string version_or_unknown(const fs::path& project) {
  auto v = cu::read_project_version(project);
  return v ? *v : "unknown";
}

// Both the folder and the version file must be there. The error_code overloads turn a missing or
// unreadable path into false instead of an exception.
bool is_project_layout(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "Assets", ec) && fs::is_regular_file(dir / "ProjectSettings/ProjectVersion.txt", ec);
}

}  // namespace

std::vector<std::string> ProjectListInfo::row() const { return {path, editor_version, running ? kTick : ""}; }
std::string ProjectListInfo::plain_row() const {
  return path + "\t" + editor_version + "\t" + (running ? "true" : "false");
}
nlohmann::ordered_json ProjectListInfo::to_json() const {
  return {{"path", path}, {"editor_version", editor_version}, {"running", running}};
}

// Compares the running flag first and the path only on a tie, so uppercase sorts before lowercase:
// `/a/B` precedes `/a/b`.
bool project_order(const ProjectListInfo& a, const ProjectListInfo& b) {
  if (a.running != b.running) return a.running;
  return a.path < b.path;  // std::string compares bytes as unsigned char
}

// Records with the same path and flag compare equal. The stable sort keeps them in the order they
// were read.
void sort_projects(std::vector<ProjectListInfo>& projects) {
  std::stable_sort(projects.begin(), projects.end(), project_order);
}

// Checks the whole file before converting anything, so one bad entry discards every project of
// this file, with a warning. Other files are not affected.
std::vector<ProjectListInfo> parse_projects_v1(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    log()->warn("Failed to read projects-v1.json path={} error={}", file.string(), text.error());
    return {};
  }
  // Only a repeated top-level `data`, or a repeated `version` in an object below it, refuses the
  // file. A project path listed twice is accepted.
  auto doc = parse_hub_json(*text, "struct HubProjectsFile", [](const utils::DuplicateMember& d) {
    return (d.object_path.empty() && d.name == "data") || (d.object_path.starts_with("/data/") && d.name == "version");
  });
  // Stays empty while the document is good. The code after the check relies on that to dereference
  // `doc` and to read entries without testing their types again.
  std::string error;
  if (doc) {
    auto data = doc->find("data");
    if (data != doc->end() && !data->is_object()) {
      error = "invalid type: " + std::string(data->type_name()) + ", expected a map";
    } else if (data != doc->end()) {
      for (const auto& [key, entry] : data->items()) {
        if (!entry.is_object()) {
          error = "invalid type: " + std::string(entry.type_name()) + ", expected struct HubProjectEntry";
          break;
        }
        auto v = entry.find("version");
        // A missing or null version is allowed here and is looked up on disk later; a number or
        // other type is an error.
        if (v != entry.end() && !v->is_null() && !v->is_string()) {
          error = "invalid type: " + std::string(v->type_name()) + ", expected a string";
          break;
        }
      }
    }
  } else {
    error = doc.error();
  }
  if (!error.empty()) {
    log()->warn("Failed to parse projects-v1.json path={} error={}", file.string(), error);
    return {};
  }
  std::vector<ProjectListInfo> out;
  auto data = doc->find("data");
  if (data == doc->end()) return out;
  for (const auto& [key, entry] : data->items()) {
    ProjectListInfo p;
    p.path = key;
    auto v = entry.find("version");
    // A string is taken as it stands, even when empty. Otherwise the version comes from the
    // project folder itself.
    p.editor_version = (v != entry.end() && v->is_string()) ? v->get<std::string>() : version_or_unknown(key);
    out.push_back(std::move(p));
  }
  return out;
}

// This file holds paths only, so each version is read from the project's folder. Paths repeated
// within the array are all kept.
std::vector<ProjectListInfo> parse_secondary_config(const fs::path& file) {
  auto text = read_text(file);
  if (!text) {
    log()->warn("Failed to read secondaryConfig.json path={} error={}", file.string(), text.error());
    return {};
  }
  auto doc = parse_hub_json(*text, "struct SecondaryConfig", [](const utils::DuplicateMember& d) {
    return d.object_path.empty() && d.name == "recentlyUsedProjects";
  });
  std::string error = doc ? "" : doc.error();
  if (doc) {
    auto list = doc->find("recentlyUsedProjects");
    if (list != doc->end()) {
      if (!list->is_array()) {
        error = "invalid type: " + std::string(list->type_name()) + ", expected a sequence";
      } else {
        for (const auto& e : *list) {
          if (!e.is_string()) error = "invalid type: " + std::string(e.type_name()) + ", expected a string";
        }
      }
    }
  }
  if (!error.empty()) {
    log()->warn("Failed to parse secondaryConfig.json path={} error={}", file.string(), error);
    return {};
  }
  std::vector<ProjectListInfo> out;
  auto list = doc->find("recentlyUsedProjects");
  if (list == doc->end()) return out;
  for (const auto& e : *list) {
    ProjectListInfo p;
    p.path = e.get<std::string>();
    p.editor_version = version_or_unknown(p.path);
    out.push_back(std::move(p));
  }
  return out;
}

// Later files add to earlier ones: both projects-v1.json places first, then both
// secondaryConfig.json places. Without a home directory the result is empty.
std::vector<ProjectListInfo> read_hub_registry() {
  std::vector<ProjectListInfo> out;
  auto home = utils::platform::home_dir();
  if (!home) return out;
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
  };
  for (const char* rel :
       {"Library/Application Support/UnityHub/projects-v1.json", ".config/UnityHub/projects-v1.json"}) {
    const fs::path file = *home / rel;
    // Passing over an absent file here avoids the warning that a failed read would log.
    if (!exists(file)) continue;
    log()->debug("Found projects-v1.json path={}", file.string());
    auto got = parse_projects_v1(file);
    // Appended without a duplicate check, so a project in both files is listed twice, each time
    // with that file's version.
    out.insert(out.end(), got.begin(), got.end());
  }
  for (const char* rel :
       {"Library/Application Support/UnityHub/secondaryConfig.json", ".config/UnityHub/secondaryConfig.json"}) {
    const fs::path file = *home / rel;
    if (!exists(file)) continue;
    log()->debug("Found secondaryConfig.json path={}", file.string());
    auto got = parse_secondary_config(file);
    // Filled before this file's entries are added and not updated while they are, so only paths
    // from earlier files are dropped. The comparison is by bytes: `/a` and `/a/` count as two
    // projects.
    std::set<std::string> seen;
    for (const auto& p : out) seen.insert(p.path);
    for (auto& p : got) {
      if (!seen.count(p.path)) out.push_back(std::move(p));
    }
  }
  return out;
}

// `depth` is the level of `dir` itself, 0 for the root. The layout test comes before the limit, so
// with a maximum of 3 a project at root/one/two/three is found and one at root/a/b/c/d is not. A
// project ends the descent, which leaves projects nested inside it unlisted.
void scan_recursive(const fs::path& dir, std::size_t max_depth, std::size_t depth, std::vector<ProjectListInfo>& out) {
  if (is_project_layout(dir)) {
    ProjectListInfo p;
    p.path = utils::lossy_utf8(dir.string());
    p.editor_version = version_or_unknown(dir);
    out.push_back(std::move(p));
    return;
  }
  if (depth >= max_depth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log()->debug("Skipping directory (read error) path={} error={}", dir.string(), ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // This test follows symbolic links, so linked folders are searched too; the depth limit ends a
    // walk through links that form a loop.
    if (!it->is_directory(e2)) continue;
    std::string name = it->path().filename().string();
    // An undecodable name is blanked, so it matches none of the exclusions and the folder is still
    // searched.
    if (!utils::is_valid_utf8(name)) name.clear();
    if (name.starts_with(".") || name == "Library" || name == "node_modules") continue;
    scan_recursive(it->path(), max_depth, depth + 1, out);
  }
}

// Entries of `running` must already be resolved, since only `path` is resolved here; the entries
// are merely normalized as text.
bool is_project_running(const std::string& path, const std::vector<fs::path>& running) {
  const fs::path p = cu::canonical_or_same(path).lexically_normal();
  return std::any_of(running.begin(), running.end(), [&](const fs::path& r) { return r.lexically_normal() == p; });
}

}  // namespace qlix_lib::commands::unity
