// The strategies that hand a tool to macOS's own machinery: disk images
// (`hdiutil`, `cp`) and installer packages (`installer`, `pkgutil`), and the
// refusals of the Windows installer kinds.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/tools/fs_util.h"
#include "core/tools/handlers.h"
#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::tools::handlers {

namespace fs = std::filesystem;
using fs_util::lower_ascii;
using utils::Subprocess;

namespace {

auto logger() { return log::logger("core::tools::handlers"); }

// Owns the detachment of one image we attached.
class DmgDetachGuard {
 public:
  // Make the guard only after a successful attach, because its destructor detaches whatever is
  // mounted there.
  explicit DmgDetachGuard(fs::path mount_point) : mount_point_(std::move(mount_point)) {}
  ~DmgDetachGuard() {
    // Covers the early returns that don't call detach(). It goes straight to -force and drops the
    // result, since a destructor has no way to report it.
    if (!detached_) {
      detached_ = true;
      (void)Subprocess::run({"hdiutil", "detach", "-force", "-quiet", mount_point_.string()});
    }
  }
  // A copy would detach the same mount point a second time.
  DmgDetachGuard(const DmgDetachGuard&) = delete;
  DmgDetachGuard& operator=(const DmgDetachGuard&) = delete;

  Expected<void> detach() {
    if (detached_) return {};
    // Set before the attempt, so a failed detach is reported once and not tried again by the
    // destructor. A second call returns success without doing anything.
    detached_ = true;
    auto normal = Subprocess::run({"hdiutil", "detach", "-quiet", mount_point_.string()});
    if (!normal) return unexpected(Error("Failed to run hdiutil detach", Error(normal.error().message())));
    if (normal->status.success()) return {};
    // Force is the second choice, used when hdiutil ran and refused, for example because a file on
    // the volume is still open.
    logger()->warn("Normal detach failed, attempting force detach: {}", utils::lossy_utf8(normal->stderr_data));
    auto forced = Subprocess::run({"hdiutil", "detach", "-force", "-quiet", mount_point_.string()});
    if (!forced) return unexpected(Error("Failed to run hdiutil detach -force", Error(forced.error().message())));
    if (!forced->status.success()) {
      return unexpected(Error("Failed to detach DMG (even with -force): " + utils::lossy_utf8(forced->stderr_data)));
    }
    return {};
  }

 private:
  fs::path mount_point_;
  bool detached_ = false;
};

// Splits at line feeds and drops one carriage return before each. Blank lines inside are kept, but
// a final line feed adds no empty entry: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  const std::string text = utils::lossy_utf8(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

Expected<void> run_pkg_installer(const fs::path& package, const std::string& target) {
  auto run = Subprocess::run({"installer", "-pkg", package.string(), "-target", target});
  if (!run) return unexpected(Error("Failed to run macOS `installer` command", Error(run.error().message())));
  if (!run->stdout_data.empty()) logger()->debug("installer stdout: {}", utils::lossy_utf8(run->stdout_data));
  if (!run->status.success()) {
    const int code = run->status.code.value_or(-1);
    std::string detail = utils::lossy_utf8(run->stdout_data);
    if (!run->stderr_data.empty()) detail += "\n" + utils::lossy_utf8(run->stderr_data);
    // pkg_install searches this text for "installer: Error" to decide on its system-wide attempt,
    // so each nonzero exit qualifies for it while a failure to start the command does not.
    // Rewording the message would change that fallback.
    return unexpected(Error("installer: Error installing PKG (exit code " + std::to_string(code) + "): " + detail));
  }
  return {};
}

// Formats the ids for log lines, without escaping: two ids give ["a", "b"], none gives [].
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

// Compares piece by piece, so a doubled slash makes no difference, and paths of different length
// are unequal. Used to keep a bundle from being listed twice.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Expected<std::uint64_t> dmg_install(const fs::path& image, const fs::path& install_dir) {
  auto temp = private_temp_dir();
  if (!temp) return unexpected(Error("Failed to create DMG mount point directory", temp.error()));
  // mkdtemp writes the unique name over the six X characters in place, so they must stay at the
  // end and the string must be writable.
  std::string tmpl = (*temp / ("qlix_dmg_" + std::to_string(::getpid()) + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return unexpected(Error("Failed to create DMG mount point directory", Error(IoError::last().message())));
  }
  const fs::path mount_point = tmpl;
  std::error_code ec;
  logger()->info("Mounting DMG: {}", image.string());
  auto attach = Subprocess::run({"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint",
                                 mount_point.string(), image.string()});
  if (!attach) {
    // Nothing was attached on this path, so the empty mount folder is simply removed.
    fs::remove(mount_point, ec);
    return unexpected(Error("Failed to run hdiutil attach", Error(attach.error().message())));
  }
  if (!attach->status.success()) {
    const std::string err = utils::lossy_utf8(attach->stderr_data);
    fs::remove(mount_point, ec);  // an empty folder of ours; never a tree
    // hdiutil reports the license case only as text, so the wording of its error output is
    // searched to give the user a manual way forward.
    if (err.find("license agreement") != std::string::npos || err.find("Software License") != std::string::npos) {
      return unexpected(Error(
          "DMG requires accepting a license agreement, which cannot be done in non-interactive mode. Please mount the "
          "DMG manually:\n\n  open \"" +
          image.string() + "\"\n\nAccept the license, copy the app to the install directory, then unmount."));
    }
    return unexpected(Error("Failed to mount DMG: " + err));
  }
  std::uint64_t count = 0;
  {
    // From here on the image is attached, so each return has to detach it: some do so explicitly,
    // the guard handles the others.
    DmgDetachGuard guard(mount_point);
    std::vector<std::string> bundles;
    std::vector<std::string> names;
    fs::directory_iterator it(mount_point, ec);
    if (ec) return unexpected(Error("Failed to read mounted DMG contents", Error(IoError(ec).message())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      names.push_back(name);
      // Looks at the top level of the volume only and ignores letter case, so "Tool.APP" counts.
      // The full list of names is kept for the error message when no bundle turns up.
      if (lower_ascii(it->path().extension().string()) == ".app") bundles.push_back(name);
    }
    if (bundles.empty()) {
      std::string listing;
      for (size_t i = 0; i < names.size(); ++i) listing += (i ? "\n  - " : "  - ") + names[i];
      (void)guard.detach();
      return unexpected(Error("No .app bundle found in DMG. Contents of mounted volume:\n" + listing));
    }
    fs::create_directories(install_dir, ec);
    if (ec) return unexpected(Error("Failed to create install directory", Error(IoError(ec).message())));
    for (const std::string& bundle : bundles) {
      const fs::path src = mount_point / bundle;
      const fs::path dest = install_dir / bundle;
      logger()->info("Copying {} to {}", bundle, dest.string());
      // The old bundle has to go first, because cp -R into an existing folder would put the new
      // one inside it, as X.app/X.app. symlink_status also finds a dangling link, and remove_all
      // deletes a link without touching its target.
      if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
        fs::remove_all(dest, ec);
        if (ec) {
          return unexpected(
              Error("Failed to remove existing " + dest.string() + " before reinstall", Error(IoError(ec).message())));
        }
      }
      auto cp = Subprocess::run({"cp", "-R", src.string(), dest.string()});
      if (!cp) return unexpected(Error("Failed to run cp -R for " + bundle, Error(cp.error().message())));
      if (!cp->status.success()) {
        (void)guard.detach();
        return unexpected(Error("Failed to copy " + bundle + ": " + utils::lossy_utf8(cp->stderr_data)));
      }
      logger()->debug("Installed: {}", bundle);
      ++count;
    }
    // Detaching is part of the install: if it fails, the call returns an error although the
    // bundles have been copied.
    if (auto d = guard.detach(); !d) return unexpected(Error("Failed to detach DMG after installation", d.error()));
  }
  fs::remove(mount_point, ec);  // empty once detached; a folder still holding a volume stays
  logger()->info("DMG installation complete: {} app bundle(s) installed", count);
  return count;
}

std::vector<std::string> list_installed_pkgs() {
  auto run = Subprocess::run({"pkgutil", "--pkgs"});
  if (!run || !run->status.success()) return {};
  return lines_of(run->stdout_data);
}

std::optional<std::vector<std::string>> get_pkg_files(const std::string& id) {
  auto run = Subprocess::run({"pkgutil", "--files", id});
  // None means the query failed, while an empty list means the package has no files; pkg_install
  // skips the package on none.
  if (!run || !run->status.success()) return std::nullopt;
  return lines_of(run->stdout_data);
}

std::optional<PkgInfo> parse_pkg_info(std::string_view text) {
  std::string volume, location;
  for (const std::string& line : lines_of(std::string(text))) {
    // 8 and 10 are the lengths of the two prefixes, which the substr calls cut off. If a line
    // occurs twice, the later value wins.
    if (line.size() < 8) continue;
    if (line.starts_with("volume: "))
      volume = std::string(utils::trim(std::string_view(line).substr(8)));
    else if (line.size() >= 10 && line.starts_with("location: ")) {
      location = std::string(utils::trim(std::string_view(line).substr(10)));
    }
  }
  // Joins the two with exactly one slash added where needed: volume "/" with location
  // "Applications" gives "/Applications", and volume "/Volumes/D" gives "/Volumes/D/Applications".
  // Without a location the prefix is the volume with its slash.
  if (!volume.empty()) {
    return PkgInfo{volume, volume.back() == '/' ? volume + location : volume + "/" + location};
  }
  // With no volume line the location is taken from the filesystem root and the volume stays empty;
  // with neither there is nothing to report.
  if (location.empty()) return std::nullopt;
  return PkgInfo{volume, "/" + location};
}

std::optional<PkgInfo> get_pkg_info(const std::string& id) {
  auto run = Subprocess::run({"pkgutil", "--pkg-info", id});
  if (!run || !run->status.success()) return std::nullopt;
  return parse_pkg_info(run->stdout_data);
}

Expected<std::uint64_t> pkg_install(const fs::path& package, const fs::path& install_dir) {
  // Must be taken before the installer runs: the new packages are found by comparing this list
  // with the one read afterwards.
  const std::vector<std::string> before = list_installed_pkgs();
  logger()->info("Installing PKG: {}", package.string());
  bool system_wide = false;
  // The home folder is tried first. The system-wide attempt follows only when the message holds
  // one of the three texts below; otherwise the first error is returned as it is.
  if (auto user = run_pkg_installer(package, "CurrentUserHomeDirectory"); !user) {
    const std::string text = user.error().message();
    if (text.find("installer: Error") == std::string::npos && text.find("target volume") == std::string::npos &&
        text.find("not compatible") == std::string::npos) {
      return unexpected(user.error());
    }
    logger()->warn("User-space install failed, attempting system-wide install: {}", text);
    if (auto sys = run_pkg_installer(package, "/"); !sys) {
      return unexpected(Error("System-wide PKG install also failed", sys.error()));
    }
    system_wide = true;
  }
  logger()->info("PKG installed successfully to {}",
                 system_wide ? "system-wide (/)" : "user space (CurrentUserHomeDirectory)");
  std::vector<std::string> fresh;
  for (const std::string& id : list_installed_pkgs()) {
    // A package that was already registered and merely got updated is not in `fresh`, which leads
    // to the in-place update case below.
    if (std::find(before.begin(), before.end(), id) == before.end()) fresh.push_back(id);
  }
  logger()->debug("Newly installed package IDs: {}", quoted_list(fresh));
  std::vector<fs::path> discovered;
  std::error_code ec;
  for (const std::string& id : fresh) {
    fs::path base = "/";
    if (auto info = get_pkg_info(id)) {
      // The install prefix is recorded only when it exists on disk, and it may be a general folder
      // and not a bundle.
      if (fs::exists(info->install_prefix, ec)) discovered.emplace_back(info->install_prefix);
      base = info->volume;
    }
    auto files = get_pkg_files(id);
    if (!files) continue;
    for (const std::string& file : *files) {
      const std::string l = lower_ascii(file);
      if (lower_ascii(fs::path(file).extension().string()) != ".app" && l.find(".app/") == std::string::npos) continue;
      const size_t at = file.find(".app");
      if (at == std::string::npos) continue;
      // Cuts the path right after ".app": for "Applications/X.app/Contents/Info.plist" the match
      // is at 14, so the first 18 characters, "Applications/X.app", are joined to the base.
      const fs::path bundle = base / file.substr(0, at + 4);
      if (!fs::exists(bundle, ec)) continue;
      // A bundle usually holds many files that all lead to the same path, so it is added once.
      if (std::none_of(discovered.begin(), discovered.end(),
                       [&](const fs::path& p) { return same_components(p, bundle); })) {
        discovered.push_back(bundle);
      }
    }
  }
  // Needed even when nothing gets linked, because the receipt is written here.
  fs::create_directories(install_dir, ec);
  if (ec) return unexpected(Error("Failed to create install directory for PKG", Error(IoError(ec).message())));
  std::uint64_t count = 0;
  // With no path found, the count falls back to the number of new packages, or to 1 for an
  // in-place update, so a successful install does not report zero.
  if (discovered.empty()) {
    if (!fresh.empty()) {
      logger()->info("Installed {} new package(s) but could not determine file locations: {}", fresh.size(),
                     quoted_list(fresh));
      count = fresh.size();
    } else {
      logger()->info("No new package receipts detected; installer succeeded with in-place update.");
      count = 1;
    }
  }
  for (const fs::path& path : discovered) {
    ++count;
    // A path such as "/" or one ending in a slash has no last name, hence the substitute.
    const fs::path link = install_dir / (path.has_filename() ? path.filename() : fs::path("unknown"));
    // Tested before linking: for a bundle already in the install folder, `link` could be the
    // bundle itself, and the removal below would delete it.
    if (fs_util::is_within(path, install_dir)) {
      logger()->info("Already in install dir: {}", path.string());
    } else if (path.extension() == ".app") {
      logger()->info("Creating symlink: {} -> {}", link.string(), path.string());
      const auto st = fs::symlink_status(link, ec);
      if (st.type() != fs::file_type::not_found) {
        // A link or plain file is removed as a single item, and a real folder with its content. If
        // that fails there is just a warning, since create_symlink then fails on the taken name
        // and returns the error.
        if (fs::is_symlink(st) || !fs::is_directory(st))
          fs::remove(link, ec);
        else
          fs::remove_all(link, ec);
        if (ec) logger()->warn("Failed to remove existing {}: {}", link.string(), IoError(ec).message());
      }
      fs::create_symlink(path, link, ec);
      if (ec) {
        return unexpected(
            Error("Failed to create symlink " + link.string() + " -> " + path.string(), Error(IoError(ec).message())));
      }
    } else {
      logger()->info("Discovered install path: {}", path.string());
    }
  }
  nlohmann::json receipt;
  receipt["discovered_paths"] = nlohmann::json::array();
  for (const fs::path& p : discovered) receipt["discovered_paths"].push_back(p.string());
  receipt["install_target"] = system_wide ? "/" : "CurrentUserHomeDirectory";
  receipt["package_ids"] = fresh;
  // dump throws when a string is not valid UTF-8. The packages are installed by now, so a receipt
  // that cannot be built or opened for writing is left out without failing the call.
  try {
    const std::string text = receipt.dump(2);
    if (FILE* f = std::fopen((install_dir / ".pkg_receipt.json").c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  } catch (const nlohmann::json::exception&) {
  }
  logger()->info("PKG installation complete: {} item(s) installed", count);
  return count;
}

// Refuses without looking at the file, so install() can pass each kind on and get a plain error
// back.
Expected<std::uint64_t> msi_install(const fs::path&, const fs::path&) {
  return unexpected(Error("MSI installation is only supported on Windows"));
}

Expected<std::uint64_t> nsis_install(const fs::path&, const fs::path&) {
  return unexpected(Error("NSIS installation is only supported on Windows"));
}

Expected<void> run_nsis_uninstaller(const fs::path& uninstaller, std::stop_token stop) {
  std::string folder = uninstaller.parent_path().string();
  if (!utils::is_valid_utf8(folder)) folder.clear();
  utils::SpawnOptions so;
  // Without pipes the child's output goes directly to ours, and nothing has to be drained while
  // waiting.
  so.pipe_stdout = false;
  so.pipe_stderr = false;
  const std::string failed = "Failed to run uninstaller: " + uninstaller.string();
  // By NSIS convention "_?=" must be the last argument. It keeps the uninstaller from copying
  // itself elsewhere and returning at once, so the wait below covers the actual removal.
  auto child = utils::Subprocess::spawn({uninstaller.string(), "/S", "_?=" + folder}, so);
  if (!child) return unexpected(Error(failed, Error(child.error().message())));
  auto status = child->wait(std::move(stop));
  if (!status) return unexpected(Error(failed, Error(status.error().message())));
  if (!status->success()) {
    return unexpected(Error("Uninstaller exited with code " + std::to_string(status->code.value_or(-1))));
  }
  return {};
}

}  // namespace qlix_lib::core::tools::handlers
