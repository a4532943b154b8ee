// What the `tools` subcommands share: the context and the manifest helpers.
#include <unistd.h>

#include <iostream>
#include <system_error>

#include "commands/tools/tools.h"
#include "core/tools/version.h"
#include "utils/log.h"

namespace qlix_lib::commands::tools {

namespace fs = std::filesystem;

namespace {
auto logger() { return log::logger("commands::tools"); }

// Compares element by element without touching the disk: "/a//b" equals "/a/b", but a trailing
// slash adds an empty last element, so "/Applications/" differs from "/Applications". Links are
// not resolved.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace

// A host set in the context wins over the real one, which lets a test take the macOS branches on
// another system.
utils::platform::HostPlatform ToolsContext::host_kind() const {
  return host ? registry::host_kind(*host) : utils::platform::current_host();
}

std::string ToolsContext::platform_text() const {
  return host ? std::string(registry::platform_text(*host)) : std::string("unknown");
}

// An explicit setting decides; otherwise the test is whether standard output, not standard input,
// is a terminal.
bool ToolsContext::is_interactive() const { return interactive.value_or(::isatty(STDOUT_FILENO) == 1); }

// Without a context this is an empty token, on which a stop can never be requested.
std::stop_token ToolsContext::stop_token() const {
  return context != nullptr ? context->stop_token() : std::stop_token();
}

std::optional<registry::SystemInstall> ToolsContext::system_install(const registry::ToolDefinition& row) const {
  return row.find_system_install(host_kind(), home);
}

// Keeps a pointer to `context`, which must therefore outlive the result. The nullopt leaves the
// interactive choice to the terminal test.
ToolsContext ToolsContext::standard(core::Context& context) {
  return ToolsContext{context.out(), registry::host_platform(), utils::platform::home_dir(), std::nullopt, &context};
}

// The lock is held from before the load until after the save, so two processes can't lose each
// other's changes. `change` gets the freshly loaded manifest. If the load fails nothing is
// written, so a file that can't be read is not replaced.
Expected<void> update_manifest(const std::function<void(manifest::ToolManifest&)>& change) {
  auto path = manifest::manifest_path();
  if (!path) return unexpected(Error::from(path.error()));
  auto lock = manifest::ManifestLock::acquire(*path);
  if (!lock) return unexpected(lock.error());
  auto m = manifest::ToolManifest::load_from(*path);
  if (!m) return unexpected(m.error());
  change(*m);
  return m->save_to(*path);
}

Expected<manifest::ToolManifest> load_pruned_manifest(const ToolsContext& ctx) {
  auto path = manifest::manifest_path();
  if (!path) return unexpected(Error::from(path.error()));
  std::error_code ec;
  // Without a file there is nothing to prune or lock, and reading the state creates nothing.
  if (!fs::exists(*path, ec)) return manifest::ToolManifest{};
  auto lock = manifest::ManifestLock::acquire(*path);
  if (!lock) return unexpected(lock.error());
  auto m = manifest::ToolManifest::load_from(*path);
  if (!m) return unexpected(m.error());
  bool changed = !m->prune_stale().empty();
  // Records of installs into a system folder ("/Applications") whose tool
  // has since gone: that folder itself stays, so the check above keeps them.
  std::vector<std::string> gone;
  // Fetched once, before the loop over the records.
  const std::vector<registry::ToolDefinition> rows = registry::get_registry();
  for (const auto& [name, tool] : m->tools) {
    for (const registry::ToolDefinition& r : rows) {
      if (r.alias != name || r.system_paths.empty()) continue;
      for (const std::string& sp : r.system_paths) {
        // For the system path "/Applications/X.app" the parent is "/Applications"; a record with
        // that install path belongs to a system folder install, and only system_install can tell
        // whether the tool is still there.
        if (!same_components(fs::path(sp).parent_path(), tool.install_path)) continue;
        if (!ctx.system_install(r)) gone.push_back(name);
        // One matching parent settles the row, so the name is not added twice for several paths in
        // the same folder.
        break;
      }
    }
  }
  // Erased in a second pass, because removing entries inside the loop over m->tools would
  // invalidate its iterator.
  for (const std::string& name : gone) {
    logger()->debug("Pruning stale system install entry: {}", name);
    m->tools.erase(name);
    changed = true;
  }
  if (changed) {
    // A failed save is only logged: the manifest in memory is already pruned, and the next load
    // will prune the file again.
    if (auto saved = m->save_to(*path); !saved) logger()->debug("{}", saved.error().message());
  }
  return m;
}

// Tries the primary alias, then resolves the stored keys through the registry, so "Quor-Vel" is
// found for the row "quorvel". The key is returned as stored, since erasing needs that spelling.
std::optional<std::string> record_key(const manifest::ToolManifest& m, const registry::ToolDefinition& row) {
  if (m.get(row.alias) != nullptr) return row.alias;
  for (const auto& [key, tool] : m.tools) {
    auto named = registry::find_tool(key);
    if (named && named->alias == row.alias) return key;
  }
  return std::nullopt;
}

// The pointer refers to an entry of `m`, so it must not be used after `m` is gone or the entry
// erased.
const manifest::InstalledTool* find_record(const manifest::ToolManifest& m, const registry::ToolDefinition& row) {
  auto key = record_key(m, row);
  return key ? m.get(*key) : nullptr;
}

// Erases in a loop because several older keys may name the same row; each round removes one, so it
// ends. The alias is then set to the row's, whatever `tool` came with.
void record_for_row(manifest::ToolManifest& m, const registry::ToolDefinition& row, manifest::InstalledTool tool) {
  while (auto key = record_key(m, row)) m.tools.erase(*key);
  tool.alias = row.alias;
  m.record_install(std::move(tool));
}

// The first absolute path wins; entries that don't start with "/" are passed over, and without an
// absolute one the install folder is used.
fs::path system_manifest_path(const registry::ToolDefinition& row, const fs::path& install_folder) {
  for (const std::string& p : row.system_paths) {
    if (p.starts_with("/")) return fs::path(p);
  }
  return install_folder;
}

// True means there is nothing to install, and the user has been told why. With `force` it returns
// false before printing anything.
bool check_already_installed(const registry::ToolDefinition& row, const std::string& name,
                             const manifest::ToolManifest& m, const std::string& latest, bool force,
                             const ToolsContext& ctx) {
  if (force) return false;
  const auto newer_line = [&] {
    ctx.out << "A newer version (v" << latest << ") is available. Run `qlix tools update " << name << "` to upgrade.\n";
  };
  if (const manifest::InstalledTool* record = find_record(m, row)) {
    ctx.out << row.display_name << " v" << record->version << " is already installed at "
            << record->install_path.string() << ".\n";
    if (core::tools::version::compare_versions(record->version, latest) == std::strong_ordering::less) newer_line();
    return true;
  }
  // Reached only without a record, so a tool that has both is reported once, from the manifest.
  if (auto sys = ctx.system_install(row)) {
    const std::string text = sys->version ? "v" + *sys->version : std::string("unknown version");
    ctx.out << row.display_name << " (" << text << ") is already installed at " << sys->path.string()
            << " (system path).\n";
    // With an unknown version there is nothing to compare, so no upgrade is suggested.
    if (sys->version && core::tools::version::compare_versions(*sys->version, latest) == std::strong_ordering::less) {
      newer_line();
    }
    return true;
  }
  return false;
}

}  // namespace qlix_lib::commands::tools
