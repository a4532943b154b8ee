// `tools list` and `tools info`.
#include <algorithm>
#include <ctime>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/tools/tools.h"
#include "core/tools/appcast.h"
#include "core/tools/version.h"
#include "utils/log.h"
#include "utils/output.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::commands::tools {

namespace fs = std::filesystem;
using core::tools::version::compare_versions;
using nlohmann::json;

namespace {

auto logger() { return log::logger("commands::tools"); }

// Store application id to its feed's latest version, all fetched at once.
std::map<std::string, std::string> fetch_core_app_versions(const ToolsContext& ctx) {
  // With an unknown host the list stays empty, nothing is fetched, and only pinned versions can be
  // shown.
  std::vector<std::string> ids;
  if (ctx.host) {
    for (const auto& row : registry::get_registry()) {
      if (auto id = row.core_app_id(*ctx.host)) ids.push_back(*id);
    }
  }
  std::vector<std::future<Expected<core::tools::appcast::AppcastInfo>>> pending;
  for (const std::string& id : ids) {
    // The id is captured by value, so each job owns its text and does not lean on the vector while
    // it runs on another thread.
    auto job = [id] { return core::tools::appcast::fetch_appcast_info(id); };
    // Without a context there is no runtime to spawn on; launch::async then makes each fetch start
    // on its own thread instead of waiting for get().
    if (ctx.context != nullptr)
      pending.push_back(ctx.context->runtime().spawn(job));
    else
      pending.push_back(std::async(std::launch::async, job));
  }
  std::map<std::string, std::string> out;
  // pending was filled in the order of ids, so index i names the same application in both. get()
  // blocks until that one fetch is done.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto info = pending[i].get();
    if (!info) {
      // A failed fetch costs only its own entry. The id is left out of the map, and its row later
      // shows "-" or null as the latest version, so the listing still works without a network.
      logger()->debug("Failed to fetch appcast for {}: {}", ids[i], info.error().message());
      continue;
    }
    out[ids[i]] = info->version;
  }
  return out;
}

// A pinned version wins over the feed. The result is nullopt when the host is unknown, the row has
// no application id for it, or the fetch failed.
std::optional<std::string> latest_of(const registry::ToolDefinition& row, const std::map<std::string, std::string>& v,
                                     const ToolsContext& ctx) {
  if (auto p = row.pinned_version()) return p;
  if (!ctx.host) return std::nullopt;
  if (auto id = row.core_app_id(*ctx.host)) {
    if (auto it = v.find(*id); it != v.end()) return it->second;
  }
  return std::nullopt;
}

json platforms_json(const registry::ToolDefinition& row) {
  json out = json::array();
  for (auto p : row.supported_platforms()) out.push_back(std::string(registry::platform_text(p)));
  return out;
}

// A missing value becomes JSON null and not an empty string, so that readers can tell the two
// apart.
json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// "2026-12-19 13:29:54 UTC" from an RFC 3339 time; the text itself when it
// does not read as one.
std::string display_time(const std::string& rfc3339) {
  // Zeroed first because strptime sets only the fields its format names, and strftime then reads
  // from the same struct.
  std::tm tm{};
  // Parsing stops after the seconds: "2026-12-19T13:29:54.123Z" gives "2026-12-19 13:29:54 UTC". A
  // fraction or zone is neither read nor converted, so the input has to be in UTC already.
  const char* end = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return rfc3339;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

Expected<void> list_tools(bool as_json, const ToolsContext& ctx) {
  std::vector<registry::ToolDefinition> rows;
  for (auto& row : registry::get_registry()) {
    // With an unknown host no row is filtered out.
    if (!ctx.host || row.supports_platform(*ctx.host)) rows.push_back(std::move(row));
  }
  const auto versions = fetch_core_app_versions(ctx);
  auto m = load_pruned_manifest(ctx);
  // An unreadable manifest fails the whole command, unlike a failed version fetch.
  if (!m) return unexpected(m.error());
  // Tool, version, installed, platform and description.
  std::vector<std::vector<std::string>> lines;
  json out = json::array();
  for (const auto& row : rows) {
    const auto latest = latest_of(row, versions, ctx);
    const manifest::InstalledTool* record = find_record(*m, row);
    const auto sys = ctx.system_install(row);
    // A record takes precedence over a system install. A system install may have no readable
    // version, so a tool can be installed while its installed version is null.
    std::optional<std::string> installed_version;
    if (record)
      installed_version = record->version;
    else if (sys)
      installed_version = sys->version;
    if (as_json) {
      json o;
      o["alias"] = row.alias;
      o["description"] = row.description;
      o["display_name"] = row.display_name;
      o["installed"] = record != nullptr || sys.has_value();
      o["installed_version"] = opt(installed_version);
      o["latest_version"] = opt(latest);
      o["platforms"] = platforms_json(row);
      o["system_install"] = sys ? json(sys->path.string()) : json(nullptr);
      // False unless both versions are known. The comparison goes by number parts, so 1.10.0
      // counts as newer than 1.2.0.
      o["update_available"] = latest && installed_version &&
                              compare_versions(*latest, *installed_version) == std::strong_ordering::greater;
      out.push_back(std::move(o));
      continue;
    }
    const std::string version_text = latest.value_or("-");
    const auto newer = [&](const std::string& installed) {
      return compare_versions(version_text, installed) == std::strong_ordering::greater;
    };
    std::string installed;
    // With 1.10.0 as the latest, a record of 1.2.0 reads "1.2.0 ↑" and a system install of it
    // "1.2.0 (system) ↑". The case without a version must come before the one that dereferences
    // sys->version.
    if (record)
      installed = record->version + (newer(record->version) ? " \u2191" : "");
    else if (sys && !sys->version)
      installed = "Yes (system)";
    else if (sys)
      installed = *sys->version + (newer(*sys->version) ? " (system) \u2191" : " (system)");
    else
      installed = "No";
    // The platform cell is the host's, the same in each row, not the list of platforms the tool
    // supports.
    lines.push_back({row.alias, version_text, installed, ctx.platform_text(), row.description});
  }
  // With no rows this prints an empty array, and the sentence about no available tools stays out
  // of the JSON.
  if (as_json) {
    ctx.out << out.dump(2) << "\n";
    return {};
  }
  // Each column as wide as its widest cell and its title (the platform's
  // also as its text), the description as it is; the rule runs to the end
  // of the title line.
  const std::string platform = ctx.platform_text();
  const std::vector<std::string> titles{"Tool", "Version", "Installed", "Platform", "Description"};
  std::vector<size_t> widths;
  // Widths are counted in characters, not bytes: the arrow takes three bytes in UTF-8 but one
  // cell, and a byte count would push the later columns out of line.
  for (const std::string& title : titles) widths.push_back(utils::char_count(title));
  // Index 3 is the Platform column. The loop below sees the platform only through rows, so this
  // line covers the empty table.
  widths[3] = std::max(widths[3], utils::char_count(platform));
  for (const auto& l : lines) {
    // The bound leaves out the last column, whose width stays that of its title, however long a
    // description is.
    for (size_t c = 0; c + 1 < widths.size(); ++c) widths[c] = std::max(widths[c], utils::char_count(l[c]));
  }
  utils::output::FixedLayout layout;
  layout.separator = "  ";
  size_t rule = 0;
  for (size_t c = 0; c < widths.size(); ++c) {
    layout.columns.push_back({c + 1 < widths.size() ? widths[c] : 0, false});
    // The sum of the widths plus one separator per gap. With no rows and the platform "unknown"
    // that is 4+7+9+8+11 = 39, plus four gaps of 2, so 47.
    rule += widths[c] + (c > 0 ? layout.separator.size() : 0);
  }
  layout.rule = {rule};
  ctx.out << utils::output::render_fixed_table(layout, titles, lines);
  if (lines.empty()) ctx.out << "No tools available for the current platform.\n";
  return {};
}

// Uses the same order of sources as latest_of, but asks for one feed only and on the calling
// thread. If no source gives a version, the text "unknown" stays, in the JSON too, where
// list_tools would write null.
Expected<void> info_tool(const std::string& name, bool as_json, const ToolsContext& ctx) {
  auto row = registry::find_tool(name);
  if (!row) return unexpected(Error("Unknown tool: '" + name + "'. Run `qlix tools list` to see available tools."));
  std::string latest = "unknown";
  if (auto p = row->pinned_version()) {
    latest = *p;
  } else if (ctx.host) {
    if (auto id = row->core_app_id(*ctx.host)) {
      // A failed fetch is not reported; `latest` just keeps its initial text.
      if (auto info = core::tools::appcast::fetch_appcast_info(*id)) latest = info->version;
    }
  }
  auto m = load_pruned_manifest(ctx);
  if (!m) return unexpected(m.error());
  const manifest::InstalledTool* record = find_record(*m, *row);
  const auto sys = ctx.system_install(*row);
  // An unknown host counts as available, in line with list_tools, which then shows all rows.
  const bool available = !ctx.host || row->supports_platform(*ctx.host);
  if (as_json) {
    json o;
    o["alias"] = row->alias;
    o["available"] = available;
    o["description"] = row->description;
    o["display_name"] = row->display_name;
    o["install_dir"] = row->install_dir_name;
    // Both branches are wrapped in json because a conditional expression needs one common type.
    // The record's path wins over the system's.
    o["install_path"] = record ? json(record->install_path.string()) : sys ? json(sys->path.string()) : json(nullptr);
    o["installed"] = record != nullptr || sys.has_value();
    // Only a record knows its install time, so this is null for a system install.
    o["installed_at"] = record ? json(display_time(record->installed_at)) : json(nullptr);
    o["installed_version"] = record ? json(record->version) : sys ? opt(sys->version) : json(nullptr);
    o["latest_version"] = latest;
    o["platform"] = ctx.platform_text();
    o["platforms"] = platforms_json(*row);
    o["system_install"] = sys ? json(sys->path.string()) : json(nullptr);
    ctx.out << o.dump(2) << "\n";
    return {};
  }
  ctx.out << "Tool:           " << row->display_name << "\n"
          << "Alias:          " << row->alias << "\n"
          << "Description:    " << row->description << "\n"
          << "Latest Version: " << latest << "\n"
          << "Platform:       " << ctx.platform_text() << "\n"
          << "Available:      " << (available ? "Yes" : "No") << "\n";
  if (record) {
    ctx.out << "Installed:      Yes (" << record->version << ")\n"
            << "Install Path:   " << record->install_path.string() << "\n"
            << "Installed At:   " << display_time(record->installed_at) << "\n";
  } else if (sys) {
    ctx.out << "Installed:      Yes (" << sys->version.value_or("unknown") << ", system)\n"
            << "Install Path:   " << sys->path.string() << "\n";
  } else {
    ctx.out << "Installed:      No\n";
  }
  // This is the row's folder name, printed whether or not the tool is installed; the actual
  // location is the Install Path above.
  ctx.out << "Install Dir:    " << row->install_dir_name << "\n"
          << "All Platforms:  " << row->supported_platforms_text() << "\n";
  return {};
}

}  // namespace qlix_lib::commands::tools
