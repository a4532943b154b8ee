// `tools uninstall`: removes a tool's files and its manifest record.
//
// Only what the tool manager owns is deleted: a path inside the tools
// folder, or exactly one of the row's known system paths. What cannot be
// removed is reported as an error, and the record then stays.
#include <system_error>

#include "commands/tools/tools.h"
#include "core/tools/fs_util.h"

namespace qlix_lib::commands::tools {

namespace fs = std::filesystem;
using core::tools::fs_util::exists_any;

namespace {

// True when `p` lies strictly below `root` (both made absolute and normal).
bool strictly_inside(const fs::path& p, const fs::path& root) {
  // Only the text of the paths is compared; links are not resolved. Normalizing first folds "..",
  // so with root /t/tools the path /t/tools/../x becomes /t/x and is refused.
  const fs::path a = fs::absolute(p).lexically_normal();
  const fs::path b = fs::absolute(root).lexically_normal();
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib) {
    // A trailing slash yields an empty last element, which must not count as a folder name;
    // "/t/tools/" and "/t/tools" therefore compare alike.
    if (ib->empty()) continue;
    if (ia == a.end() || *ia != *ib) return false;
    ++ia;
  }
  while (ia != a.end() && ia->empty()) ++ia;
  // Something must be left after the root's elements, so the root itself gives false and the whole
  // tools folder can't be removed as if it were one tool.
  return ia != a.end();
}

// Removes `p` (links themselves, never what they point to); the failure.
std::optional<std::string> remove_path(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return p.string() + ": " + IoError(ec).message();
  // Looks again after a removal that reported no error, so success is claimed only when the path
  // is really gone. A path that was missing from the start also counts as success.
  if (exists_any(p)) return p.string() + ": still present";
  return std::nullopt;
}

// Puts each failure on its own indented line below one heading, so a single error can carry
// several paths.
Error not_removed(const std::vector<std::string>& failures) {
  std::string text = "Could not remove everything:";
  for (const std::string& f : failures) text += "\n  " + f;
  return Error(text);
}

}  // namespace

// Works from the manifest record when there is one, and otherwise from an install found on the
// system. With a record, files go first and the manifest is saved last, so a failed removal leaves
// the saved record in place.
Expected<void> uninstall_tool(const std::string& name, const ToolsContext& ctx) {
  auto row = registry::find_tool(name);
  if (!row) return unexpected(Error("Unknown tool: '" + name + "'. Run `qlix tools list` to see available tools."));
  auto path = manifest::manifest_path();
  if (!path) return unexpected(Error::from(path.error()));
  auto tools_dir = manifest::tools_install_dir();
  if (!tools_dir) return unexpected(Error::from(tools_dir.error()));
  std::optional<manifest::InstalledTool> record;
  {
    std::error_code ec;
    if (fs::exists(*path, ec)) {
      // Held to the end of this block, so that loading, deleting and saving happen as one step
      // under the manifest lock.
      auto lock = manifest::ManifestLock::acquire(*path);
      if (!lock) return unexpected(lock.error());
      auto m = manifest::ToolManifest::load_from(*path);
      if (!m) return unexpected(m.error());
      // Takes the record out of the loaded copy only; the file on disk keeps it until save_to
      // below.
      if (auto key = record_key(*m, *row)) record = m->remove(*key);
      if (record) {
        ctx.out << "Uninstalling " << row->display_name << " v" << record->version << " from "
                << record->install_path.string() << "...\n";
        std::vector<std::string> failures;
        // If the folder is already gone, there is nothing to delete and only the record is
        // dropped.
        if (exists_any(record->install_path)) {
          bool system_folder = false;
          for (const std::string& sp : row->system_paths) {
            if (!sp.starts_with("/")) continue;
            const fs::path sys(sp);
            // The record may name the system path or its parent. With system path
            // /Applications/X.app and a record of /Applications, only X.app is removed, never the
            // shared folder.
            if (sys.parent_path().lexically_normal() == record->install_path.lexically_normal() ||
                sys.lexically_normal() == record->install_path.lexically_normal()) {
              // Set even if the system path is missing, so that a shared parent folder is not then
              // judged by the tools folder rule. The loop goes on, since several paths of the row
              // may match.
              system_folder = true;
              if (exists_any(sys)) {
                if (auto f = remove_path(sys)) failures.push_back(*f);
              }
            }
          }
          if (!system_folder) {
            if (strictly_inside(record->install_path, *tools_dir)) {
              if (auto f = remove_path(record->install_path)) failures.push_back(*f);
            } else {
              failures.push_back(record->install_path.string() + ": outside the tools folder " + tools_dir->string() +
                                 "; not removed");
            }
          }
          if (!failures.empty())
            return unexpected(
                not_removed(failures).context("Failed to uninstall " + row->display_name + "; its record is kept"));
          ctx.out << "Removed install directory.\n";
        }
        // If saving fails, the files are gone but the record remains; a second run finds nothing
        // to delete and gets straight to this save.
        if (auto saved = m->save_to(*path); !saved) return unexpected(saved.error());
        ctx.out << "Successfully uninstalled " << row->display_name << " v" << record->version << ".\n";
        return {};
      }
    }
  }
  // Reached when there is no manifest file or no record for the row. This branch leaves the
  // manifest alone and removes just the path that was found.
  auto sys = ctx.system_install(*row);
  if (!sys) return unexpected(Error("'" + row->display_name + "' is not installed. Nothing to uninstall."));
  const std::string version = sys->version ? "v" + *sys->version : std::string("unknown version");
  ctx.out << "Uninstalling " << row->display_name << " (" << version << ") from " << sys->path.string()
          << " (system path)...\n";
  if (exists_any(sys->path)) {
    if (auto f = remove_path(sys->path)) {
      return unexpected(not_removed({*f}).context("Failed to uninstall " + row->display_name));
    }
  }
  ctx.out << "Successfully uninstalled " << row->display_name << " (" << version << ").\n";
  return {};
}

}  // namespace qlix_lib::commands::tools
