// Installation and update of a registry tool.
//
// Every installation goes through a staging folder beside its target: the
// handler installs there, and only a complete result is swapped into place
// by rename, the previous installation moved aside first and put back if
// any move fails. A failed installation or update therefore leaves the old
// tool where it was, and nothing half-installed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "commands/tools/tools.h"
#include "config/settings.h"
#include "core/tools/appcast.h"
#include "core/tools/download.h"
#include "core/tools/fs_util.h"
#include "core/tools/version.h"
#include "utils/file_lock.h"
#include "utils/log.h"
#include "utils/subprocess.h"

namespace qlix_lib::commands::tools {

namespace fs = std::filesystem;
namespace handlers = core::tools::handlers;
namespace download = core::tools::download;
using core::tools::appcast::fetch_appcast_info;
using core::tools::fs_util::exists_any;
using core::tools::fs_util::remove_tree_quietly;
using core::tools::version::version_gte;

namespace {

Error unknown_tool(const std::string& name) {
  return Error("Unknown tool: '" + name + "'. Run `qlix tools list` to see available tools.");
}

// One download to fetch: where from, under which name, what it must be.
struct Fetch {
  std::string url;
  // Unset for an appcast download, whose handler is then chosen from the path of the downloaded
  // file when the registry row names none.
  std::optional<std::string> file_name;
  // Digest and length the download has to match. An appcast entry supplies both, a pinned direct
  // download only the digest, an unpinned one neither.
  download::ExpectedContent expected;
  // A direct download that no pin covers: the build setting that would.
  std::optional<std::string> unpinned_setting;
};

// Where the handler is to install, and what has to move once it succeeded.
struct Staged {
  fs::path stage;  // made by mkdtemp beside the target
  // The final place, kept apart from `stage` so that messages can name it while the handler writes
  // elsewhere.
  InstallLocation location;
};

// Creates an empty, uniquely named hidden folder such as `.perfetto.staging-` plus six random
// characters. For a system location it lies inside the shared folder, otherwise next to the tool's
// own folder. Either way it shares a parent with the final target, which lets the later swap work
// by rename instead of copying. The caller owns the folder and must remove it on failure.
Expected<Staged> make_stage(const InstallLocation& location, const std::string& dir_name) {
  const fs::path parent = location.in_system_location ? location.folder : location.folder.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return unexpected(Error("Failed to create install directory " + parent.string(), Error(IoError(ec).message())));
  std::string tmpl = (parent / ("." + dir_name + ".staging-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return unexpected(
        Error("Failed to create staging directory in " + parent.string(), Error(IoError::last().message())));
  }
  return Staged{fs::path(tmpl), location};
}

// The backup name of a path: "perfetto" -> "perfetto.bak", "Unity Hub.app" -> "Unity Hub.app.bak".
fs::path backup_of(const fs::path& p) { return p.parent_path() / (p.filename().string() + ".bak"); }

// Moves the staged result into place. Every moved pair is put back when a
// later move fails; backups are removed once all moves succeeded.
Expected<void> swap_into_place(const Staged& s) {
  std::vector<std::pair<fs::path, fs::path>> moves;  // (staged, target)
  // A system folder is shared with other programs, so only the top-level entries of the stage move
  // into it, each with its own backup. A private tool folder is replaced as a whole by renaming
  // the stage itself. The list is complete before the first rename, so no move disturbs the
  // directory iteration.
  if (s.location.in_system_location) {
    std::error_code ec;
    for (fs::directory_iterator it(s.stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      moves.emplace_back(it->path(), s.location.folder / it->path().filename());
    }
    // An iteration error also ends the loop. Without this check a partly read stage would be taken
    // for the complete result.
    if (ec)
      return unexpected(Error("Failed to read staging directory " + s.stage.string(), Error(IoError(ec).message())));
  } else {
    moves.emplace_back(s.stage, s.location.folder);
  }
  struct Done {
    fs::path target;
    std::optional<fs::path> backup;
  };
  std::vector<Done> done;
  // Undoes finished moves, newest first: the new entry is removed, then its backup takes the name
  // again. With targets A and B, where A was replaced and B fails, A's new copy is deleted and
  // `A.bak` becomes A. A target that had no predecessor is simply removed. Errors are ignored
  // here, since the caller already has one to report.
  auto roll_back = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      remove_tree_quietly(it->target);
      std::error_code ec;
      if (it->backup) fs::rename(*it->backup, it->target, ec);
    }
  };
  for (const auto& [staged, target] : moves) {
    Done d{target, std::nullopt};
    std::error_code ec;
    if (exists_any(target)) {
      const fs::path bak = backup_of(target);
      // A backup left by an earlier run has to go first, because a directory cannot be renamed
      // onto one that is not empty.
      remove_tree_quietly(bak);
      fs::rename(target, bak, ec);
      if (ec) {
        roll_back();
        return unexpected(
            Error("Failed to back up " + target.string() + " to " + bak.string(), Error(IoError(ec).message())));
      }
      d.backup = bak;
    }
    fs::rename(staged, target, ec);
    if (ec) {
      // The current pair is not in `done` yet, so roll_back would miss it; its backup is put back
      // here before the earlier pairs are undone.
      if (d.backup) fs::rename(*d.backup, target, ec);
      roll_back();
      return unexpected(
          Error("Failed to move " + staged.string() + " to " + target.string(), Error(IoError(ec).message())));
    }
    done.push_back(std::move(d));
  }
  // Backups are deleted only after the last move, since until then any of them may still be needed
  // for the rollback.
  for (const Done& d : done) {
    if (d.backup) remove_tree_quietly(*d.backup);
  }
  remove_tree_quietly(s.stage);  // empty for a system install; gone otherwise
  return {};
}

// Installs into the staging folder of `s`; the messages name the final place.
Expected<std::uint64_t> extract_and_report(handlers::InstallHandler kind, const fs::path& file, const Staged& s,
                                           const std::string& display, const ToolsContext& ctx) {
  // An interactive terminal gets sentences, other output gets lines prefixed with `[install]`.
  const bool tty = ctx.is_interactive();
  const std::string shown = s.location.folder.string();
  if (tty)
    ctx.out << "Installing " << display << " to " << shown << "...\n";
  else
    ctx.out << "[install] Extracting " << display << " to " << shown << "\n";
  // Extraction can take a while, so the message is pushed out before it starts.
  ctx.out.flush();
  const auto start = std::chrono::steady_clock::now();
  auto count = handlers::install(kind, file, s.stage);
  if (!count) return count;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (tty)
    ctx.out << fmt::format("Extracted {} files in {:.1f}s.\n", *count, secs);
  else
    ctx.out << fmt::format("[install] Complete: {} files in {:.1f}s\n", *count, secs);
  return count;
}

Expected<fs::path> downloads_dir() {
  auto dir = manifest::tools_install_dir();
  if (!dir) return unexpected(Error::from(dir.error()));
  return *dir / "downloads";
}

// One installation of a tool at a time, held from the download to the
// record in the manifest: two at once would write the same download and
// staging files and swap the same folder.
Expected<utils::FileLock> lock_installation(const registry::ToolDefinition& row, const fs::path& dl_dir,
                                            const ToolsContext& ctx) {
  // The lock file is named after the alias, for example `.perfetto.install`, so different tools
  // can be installed side by side while two runs for the same tool exclude each other. The stop
  // token lets a cancelled command give up waiting.
  auto held = utils::FileLock::acquire(dl_dir / ("." + row.alias + ".install"), {std::nullopt, ctx.stop_token()});
  if (held) return std::move(*held);
  if (held.error().code() == std::errc::timed_out) {
    return unexpected(
        Error("Another installation of " + row.display_name + " is in progress", Error(held.error().message())));
  }
  return unexpected(Error("Failed to lock the installation of " + row.display_name, Error(held.error().message())));
}

// The whole installation after the version is known: download, stage,
// install, swap, record. `updating` carries the installed version.
Expected<void> fetch_and_install(const registry::ToolDefinition& row, const std::string& name,
                                 const std::string& version, const Fetch& fetch, std::pair<std::uint8_t, bool> conn,
                                 const std::optional<std::string>& updating, bool record_file_name,
                                 const ToolsContext& ctx) {
  // The lock object stays in this function's scope up to the return, so every early exit below
  // lets go of it as well. The new version is recorded only after the swap, so a failure before
  // that leaves the manifest describing the old installation.
  auto dl_dir = downloads_dir();
  if (!dl_dir) return unexpected(dl_dir.error());
  auto held = lock_installation(row, *dl_dir, ctx);
  if (!held) return unexpected(held.error());
  std::optional<std::string> from = updating;
  if (updating) {
    // Another run may have installed while this one waited for the lock:
    // what is there now is what this update replaces, if anything.
    auto m = load_pruned_manifest(ctx);
    if (!m) return unexpected(m.error());
    if (const auto* record = find_record(*m, row)) {
      from = record->version;
    } else if (auto sys = ctx.system_install(row)) {
      from = sys->version;
    }
    // Example: the update began at 1.0 with 1.2 as its goal, and another run installed 1.2 during
    // the wait. `from` is now 1.2, so nothing is downloaded. Had the goal been 1.3, the update
    // would go on and its messages would say it came from 1.2.
    if (version_gte(*from, version)) {
      ctx.out << row.display_name << " is already at the latest version (v" << *from << ").\n";
      return {};
    }
  }
  download::DownloadOptions o;
  o.file_name = fetch.file_name;
  o.url = fetch.url;
  o.destination = *dl_dir;
  o.connections = conn.first;
  o.force_parallel = conn.second;
  o.expected = fetch.expected;
  o.interactive = ctx.interactive;
  // The context is optional; without one the download options keep their default stop token and
  // runtime.
  if (ctx.context != nullptr) {
    o.stop = ctx.context->stop_token();
    o.runtime = &ctx.context->runtime();
  }
  auto got = download::download_file_impl(o);
  if (!got) return unexpected(got.error());
  // The warning comes after the download because it quotes the digest, which is known only once
  // the content has arrived.
  if (fetch.unpinned_setting) {
    log::logger("tools")->warn(
        "{} {} for {} is not pinned by this build; accepted over HTTPS with SHA-256 {}. Pin it with the build "
        "setting {} (one digest per platform)",
        row.display_name, version, ctx.platform_text(), got->sha256, *fetch.unpinned_setting);
  }
  const handlers::InstallHandler kind = resolve_install_handler(row, fetch.file_name, got->path, ctx);
  auto location = resolve_install_dir(row, ctx);
  if (!location) return unexpected(location.error());
  if (updating)
    ctx.out << "Updating " << row.display_name << " to v" << version << " at " << location->folder.string() << "...\n";
  auto staged = make_stage(*location, row.install_dir_name);
  if (!staged) return unexpected(staged.error());
  // Common exit for failures after staging. It removes the stage and, for an update, also the
  // downloaded file, and adds the previous version to the error. It does not move the old tool
  // back: extraction never touched it, and swap_into_place does its own rollback before reporting
  // an error.
  auto fail = [&](Error e) -> Expected<void> {
    remove_tree_quietly(staged->stage);
    if (updating) {
      ctx.out << "Installation failed, restoring previous version...\n";
      std::error_code ec;
      fs::remove(got->path, ec);
      return unexpected(e.context("Failed to update " + row.display_name + ". Previous version (v" + *from +
                                  ") has been restored."));
    }
    return unexpected(std::move(e));
  };
  auto count = extract_and_report(kind, got->path, *staged, row.display_name, ctx);
  if (!count) return fail(count.error());
  if (auto swapped = swap_into_place(*staged); !swapped) return fail(swapped.error());
  // A system folder such as `/Applications` holds many programs, so the folder alone would not
  // identify this tool; the helper derives the path to record from the registry row.
  const fs::path install_path = location->in_system_location ? system_manifest_path(row, location->folder)
                                                             : location->folder;
  auto tool = manifest::InstalledTool::create(name, row.display_name, version, std::nullopt, install_path,
                                              record_file_name ? fetch.file_name : std::nullopt, got->md5);
  tool.sha256 = got->sha256;
  // The record is applied to the manifest that update_manifest passes in, not to a copy loaded
  // earlier in the run.
  if (auto saved = update_manifest([&](manifest::ToolManifest& m) { record_for_row(m, row, tool); }); !saved) {
    return unexpected(saved.error());
  }
  // Deleting the download is cleanup only: its error is ignored, because the tool is already in
  // place and recorded.
  std::error_code ec;
  fs::remove(got->path, ec);
  if (updating) {
    ctx.out << "\nSuccessfully updated " << row.display_name << " from v" << *from << " to v" << version << ".\n";
  } else {
    const bool store = std::holds_alternative<registry::CoreApplication>(row.source);
    ctx.out << "\nSuccessfully installed " << row.display_name << (store ? " v" : " ") << version << " to "
            << location->folder.string() << "\n";
  }
  return {};
}

// Must succeed before any code that dereferences `ctx.host`: it rejects an unknown host as well as
// an unsupported one. Both install_row and update_row call it ahead of their source-specific
// steps.
Expected<void> require_platform(const registry::ToolDefinition& row, const ToolsContext& ctx) {
  if (!ctx.host || !row.supports_platform(*ctx.host)) {
    return unexpected(Error("'" + row.display_name + "' is not available for " + ctx.platform_text() +
                            ". Supported platforms: " + row.supported_platforms_text()));
  }
  return {};
}

// Takes what follows the last slash: `files/1.2/tool.zip` gives `tool.zip`. Text without a slash
// is returned whole, so the result is always set.
std::optional<std::string> file_name_of_url(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// A direct download's fetch: checked against its pinned digest, or, when
// the build pins none, taken as it comes over HTTPS (the downloader follows
// nothing else) and its digest reported and recorded.
Expected<Fetch> direct_fetch(const registry::ToolDefinition& row, const ToolsContext& ctx) {
  auto url = row.direct_download_url(*ctx.host);
  if (!url) return unexpected(Error("No download URL for " + row.display_name + " on " + ctx.platform_text()));
  const std::string digest = row.direct_download_sha256(*ctx.host).value_or("");
  // An empty digest is treated like an absent one and passed on as no expectation, together with
  // the name of the setting that would supply it. fetch_and_install sees that name and logs the
  // warning.
  if (digest.empty()) {
    return Fetch{*url, file_name_of_url(*url), {std::nullopt, std::nullopt}, row.direct_download_pin_setting()};
  }
  return Fetch{*url, file_name_of_url(*url), {digest, std::nullopt}, std::nullopt};
}

// Counterpart of fetch_and_install for tools fetched by the external `kordel` program. The caller
// must have checked the platform. It serves updates too: update_row calls it with `force` set
// after comparing versions itself.
Expected<void> install_kordel(const registry::ToolDefinition& row, const std::string& name,
                              std::pair<std::uint8_t, bool> conn, bool force, const ToolsContext& ctx) {
  auto src = row.kordel_source(*ctx.host);
  if (!src)
    return unexpected(Error("No Kordel artifact is configured for " + row.display_name + " on " + ctx.platform_text()));
  const std::string version = row.pinned_version().value_or("");
  ctx.out << row.display_name << " " << version << " for " << ctx.platform_text() << "...\n";
  auto m = load_pruned_manifest(ctx);
  if (!m) return unexpected(m.error());
  if (check_already_installed(row, name, *m, version, force, ctx)) return {};
  auto dl_dir = downloads_dir();
  if (!dl_dir) return unexpected(dl_dir.error());
  std::error_code ec;
  // The lock file and the download both go into this folder, so it has to exist before either is
  // created.
  fs::create_directories(*dl_dir, ec);
  if (ec) {
    return unexpected(
        Error("Failed to create Kordel download directory at " + dl_dir->string(), Error(IoError(ec).message())));
  }
  auto held = lock_installation(row, *dl_dir, ctx);
  if (!held) return unexpected(held.error());
  const fs::path local = *dl_dir / src->file_name;
  const std::string remote = src->bucket + "/" + src->path;
  ctx.out << "Downloading " << row.display_name << " from Kordel...\n" << std::flush;
  utils::SpawnOptions so;
  so.pipe_stdout = false;
  so.pipe_stderr = false;
  auto child = utils::Subprocess::spawn(
      {"kordel", "get", remote, local.string(), "--threads", std::to_string(conn.first), "--overwrite_local_path"}, so);
  if (!child) return unexpected(Error("Failed to start kordel download for " + remote, Error(child.error().message())));
  auto status = child->wait(ctx.stop_token());
  if (!status)
    return unexpected(Error("Failed to start kordel download for " + remote, Error(status.error().message())));
  // Starting or waiting can fail in this process, which is handled above; here the program did run
  // and reported failure. The exit code is optional, hence the fallback word `unknown`.
  if (!status->success()) {
    return unexpected(Error("kordel get failed for " + remote + " with exit code " +
                            (status->code ? std::to_string(*status->code) : std::string("unknown"))));
  }
  const handlers::InstallHandler kind = resolve_install_handler(row, src->file_name, local, ctx);
  auto location = resolve_install_dir(row, ctx);
  if (!location) return unexpected(location.error());
  auto staged = make_stage(*location, row.install_dir_name);
  if (!staged) return unexpected(staged.error());
  auto count = extract_and_report(kind, local, *staged, row.display_name, ctx);
  // Nothing has moved into place yet, so removing the stage is the whole cleanup.
  if (!count) {
    remove_tree_quietly(staged->stage);
    return unexpected(count.error());
  }
  if (auto swapped = swap_into_place(*staged); !swapped) {
    remove_tree_quietly(staged->stage);
    return unexpected(swapped.error());
  }
  auto tool = manifest::InstalledTool::create(name, row.display_name, version, std::nullopt, location->folder,
                                              src->file_name, std::nullopt);
  if (auto saved = update_manifest([&](manifest::ToolManifest& mm) { record_for_row(mm, row, tool); }); !saved) {
    return unexpected(saved.error());
  }
  fs::remove(local, ec);
  ctx.out << "\nSuccessfully installed " << row.display_name << " " << version << " to " << location->folder.string()
          << "\n";
  return {};
}

}  // namespace

// Returns the connection count and whether it was asked for, which becomes `force_parallel` in the
// download options. An argument wins over the setting and is clamped to 1 to 16, so 0 becomes 1
// and 40 becomes 16. With neither present the result is 4 without forcing.
std::pair<std::uint8_t, bool> resolve_connections(std::optional<std::uint8_t> given, const ToolsContext& ctx) {
  if (given) return {std::clamp<std::uint8_t>(*given, 1, 16), true};
  const config::Settings s = core::settings_or_defaults(ctx.context);
  if (auto n = s.get_download_connections()) return {*n, true};
  return {4, false};
}

// Picks between a shared system folder and the tool's own folder below the tools directory. Only
// macOS hosts with an absolute system path in the registry row can get the former. The flag in the
// result matters later: it decides where the stage is made, how it is swapped in and which path is
// recorded.
Expected<InstallLocation> resolve_install_dir(const registry::ToolDefinition& row, const ToolsContext& ctx) {
  auto tools_dir = manifest::tools_install_dir();
  if (!tools_dir) return unexpected(Error::from(tools_dir.error()));
  const fs::path own = *tools_dir / row.install_dir_name;
  // System folders ("/Applications") are macOS places.
  if (ctx.host_kind() != utils::platform::HostPlatform::MacOS) return InstallLocation{own, false};
  std::optional<fs::path> parent;
  // The first absolute entry decides: `/Applications/Foo.app` yields `/Applications`. Relative
  // entries are passed over.
  for (const std::string& p : row.system_paths) {
    if (p.starts_with("/")) {
      parent = fs::path(p).parent_path();
      break;
    }
  }
  if (!parent) return InstallLocation{own, false};
  // Write access is tested by really creating a file, which also takes account of read-only
  // volumes and access rules that mode bits do not show. The probe is deleted at once, and its
  // random name cannot collide with an existing file.
  std::string probe = (*parent / ".qlix_write_test_XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd >= 0) {
    ::unlink(probe.c_str());
    ::close(fd);
    return InstallLocation{*parent, true};
  }
  ctx.out << "Note: No write access to " << parent->string() << ". Installing to non-standard path: " << own.string()
          << "\n";
  return InstallLocation{own, false};
}

// The first source that answers wins: the handler listed for this host in the registry row, then
// the known file name, then the path of the downloaded file. The last case covers appcast
// downloads, which carry no file name.
handlers::InstallHandler resolve_install_handler(const registry::ToolDefinition& row,
                                                 const std::optional<std::string>& file_name,
                                                 const fs::path& downloaded, const ToolsContext& ctx) {
  if (ctx.host) {
    if (auto it = row.install_handlers.find(*ctx.host); it != row.install_handlers.end()) {
      return handlers::from_type(it->second);
    }
  }
  if (file_name) return handlers::from_filename(*file_name);
  return handlers::from_filename(downloaded.string());
}

// `name` is the word the user typed and travels along with the row, because the manifest record
// and the messages use it.
Expected<void> install_tool_by_alias(const std::string& name, std::optional<std::uint8_t> connections, bool force,
                                     const ToolsContext& ctx) {
  auto row = registry::find_tool(name);
  if (!row) return unexpected(unknown_tool(name));
  return install_row(*row, name, connections, force, ctx);
}

// Resolves the version and download first, by asking the feed for a core application or reading
// the pin for a direct download, because the check for an existing installation needs the version.
// Kordel tools branch off early, as they have their own download path.
Expected<void> install_row(const registry::ToolDefinition& row, const std::string& name,
                           std::optional<std::uint8_t> connections, bool force, const ToolsContext& ctx) {
  if (auto ok = require_platform(row, ctx); !ok) return ok;
  const auto conn = resolve_connections(connections, ctx);
  if (std::holds_alternative<registry::Kordel>(row.source)) return install_kordel(row, name, conn, force, ctx);
  Fetch fetch;
  std::string version;
  if (std::holds_alternative<registry::CoreApplication>(row.source)) {
    auto id = row.core_app_id(*ctx.host);
    if (!id) return unexpected(Error("No Core Application ID for " + row.display_name + " on " + ctx.platform_text()));
    ctx.out << "Resolving " << row.display_name << " version...\n" << std::flush;
    auto feed = fetch_appcast_info(*id);
    if (!feed) return unexpected(feed.error());
    ctx.out << "Latest version: " << feed->version << " (" << row.display_name << ")\n";
    version = feed->version;
    fetch = Fetch{feed->url, std::nullopt, {feed->sha256, feed->length}, std::nullopt};
  } else {
    auto f = direct_fetch(row, ctx);
    if (!f) return unexpected(f.error());
    fetch = std::move(*f);
    version = row.pinned_version().value_or("");
    ctx.out << row.display_name << " " << version << " for " << ctx.platform_text() << "...\n";
  }
  auto m = load_pruned_manifest(ctx);
  if (!m) return unexpected(m.error());
  // A true result means there is nothing left to do, which counts as success.
  if (check_already_installed(row, name, *m, version, force, ctx)) return {};
  return fetch_and_install(row, name, version, fetch, conn, std::nullopt,
                           std::holds_alternative<registry::DirectDownload>(row.source), ctx);
}

Expected<void> update_tool(const std::string& name, std::optional<std::uint8_t> connections, const ToolsContext& ctx) {
  auto row = registry::find_tool(name);
  if (!row) return unexpected(unknown_tool(name));
  return update_row(*row, name, connections, ctx);
}

// Finds the installed version, finds the latest one, and installs only if the latter is newer. A
// manifest record takes precedence over a system installation; with neither, the user is sent to
// the install command.
Expected<void> update_row(const registry::ToolDefinition& row, const std::string& name,
                          std::optional<std::uint8_t> connections, const ToolsContext& ctx) {
  auto m = load_pruned_manifest(ctx);
  if (!m) return unexpected(m.error());
  std::optional<std::string> installed;
  if (const auto* record = find_record(*m, row))
    installed = record->version;
  else if (auto sys = ctx.system_install(row))
    installed = sys->version;
  if (!installed) {
    return unexpected(
        Error("'" + row.display_name + "' is not installed. Run `qlix tools install " + name + "` first."));
  }
  ctx.out << "Checking for updates to " << row.display_name << " (currently v" << *installed << ")...\n" << std::flush;
  if (auto ok = require_platform(row, ctx); !ok) return ok;
  // Uses greater-or-equal, so an installed 2.1 against a latest 2.0 also counts as current and is
  // never downgraded.
  const auto current = [&](const std::string& latest) {
    if (!version_gte(*installed, latest)) return false;
    ctx.out << row.display_name << " is already at the latest version (v" << *installed << ").\n";
    return true;
  };
  if (std::holds_alternative<registry::Kordel>(row.source)) {
    const std::string latest = row.pinned_version().value_or("");
    if (current(latest)) return {};
    ctx.out << "Update available: v" << *installed << " -> v" << latest << "\n";
    // `force` is true because the version comparison has already been made above.
    return install_kordel(row, name, resolve_connections(connections, ctx), true, ctx);
  }
  Fetch fetch;
  std::string latest;
  if (std::holds_alternative<registry::DirectDownload>(row.source)) {
    auto f = direct_fetch(row, ctx);
    if (!f) return unexpected(f.error());
    fetch = std::move(*f);
    latest = row.pinned_version().value_or("");
  } else {
    auto id = row.core_app_id(*ctx.host);
    if (!id) return unexpected(Error("No Core Application ID for " + row.display_name + " on " + ctx.platform_text()));
    auto feed = fetch_appcast_info(*id);
    if (!feed) return unexpected(feed.error());
    latest = feed->version;
    fetch = Fetch{feed->url, std::nullopt, {feed->sha256, feed->length}, std::nullopt};
  }
  if (current(latest)) return {};
  ctx.out << "Update available: v" << *installed << " -> v" << latest << "\n" << std::flush;
  // Passing the installed version switches fetch_and_install to its update behaviour: a second
  // version check under the lock, update wording, and errors that mention the previous version.
  return fetch_and_install(row, name, latest, fetch, resolve_connections(connections, ctx), installed,
                           std::holds_alternative<registry::DirectDownload>(row.source), ctx);
}

// Returns the value of the first name option in either form. `--name box` and `--name=box` both
// give `box`, where 7 is the length of `--name=`. A trailing `--name` with no word after it gives
// no value, and the search ends there.
std::optional<std::string> parse_dorq_name_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name") return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    if (args[i].starts_with("--name=")) return args[i].substr(7);
  }
  return std::nullopt;
}

// Deletes the path with everything below it, whether or not it is empty. An absent path is skipped
// and a failed removal is not reported.
void remove_if_empty_or_remaining(const fs::path& path) {
  std::error_code ec;
  if (exists_any(path)) fs::remove_all(path, ec);
}

}  // namespace qlix_lib::commands::tools
