// The install strategies of the tool manager: ZIP and tar archives, plain
// executables, macOS disk images and installer packages, and the refusals
// of the Windows installer kinds.
//
// Archives are unpacked beneath the install folder only: ZIP entries are
// written through a walk of directory descriptors that never follows a
// link, links are made last and only when they stay inside, modes lose
// their set-id and sticky bits, and the unpacked size is capped; tar runs
// without restoring owners or special permission bits. macOS tools
// (`hdiutil`, `cp`, `installer`, `pkgutil`) are found on PATH.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/registry.h"
#include "utils/error.h"

namespace qlix_lib::core::tools::handlers {

enum class InstallHandler { Zip, Tar, Dmg, Pkg, Msi, Nsis, Binary };

// "ZIP", "TAR", "DMG", "PKG", "MSI", "NSIS", "Binary".
std::string_view handler_text(InstallHandler kind);
// The handler of a file name's suffix (letter case ignored).
InstallHandler from_filename(std::string_view name);
InstallHandler from_type(registry::InstallHandlerType type);

// Largest total a ZIP archive may unpack to.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{16} << 30;

// Installs `file` into `install_dir` by `kind`; the count of installed
// items. A ZIP holding exactly one ".dmg" or ".pkg" chains to that handler.
[[nodiscard]] Expected<std::uint64_t> install(InstallHandler kind, const std::filesystem::path& file,
                                              const std::filesystem::path& install_dir);

// The regular files and links written, in entry order (links last).
[[nodiscard]] Expected<std::vector<std::filesystem::path>> zip_extract(const std::filesystem::path& archive,
                                                                       const std::filesystem::path& install_dir,
                                                                       std::uint64_t max_unpacked = kMaxUnpackedBytes);
[[nodiscard]] Expected<std::vector<std::filesystem::path>> tar_extract(const std::filesystem::path& archive,
                                                                       const std::filesystem::path& install_dir);
// Copies `file` into `install_dir` under its own name, mode 0755; 1.
[[nodiscard]] Expected<std::uint64_t> binary_direct(const std::filesystem::path& file,
                                                    const std::filesystem::path& install_dir);
// Every non-directory below `dir` (links not followed), depth first in
// listing order; empty for a missing folder.
[[nodiscard]] Expected<std::vector<std::filesystem::path>> collect_extracted_files(const std::filesystem::path& dir);

// macOS. The mount point is a private folder made with mkdtemp in a
// per-user temporary folder; only images we attached are detached.
[[nodiscard]] Expected<std::uint64_t> dmg_install(const std::filesystem::path& image,
                                                  const std::filesystem::path& install_dir);
[[nodiscard]] Expected<std::uint64_t> pkg_install(const std::filesystem::path& package,
                                                  const std::filesystem::path& install_dir);
[[nodiscard]] Expected<std::uint64_t> msi_install(const std::filesystem::path& installer,
                                                  const std::filesystem::path& install_dir);
[[nodiscard]] Expected<std::uint64_t> nsis_install(const std::filesystem::path& installer,
                                                   const std::filesystem::path& install_dir);
// Runs a Windows installer's uninstaller silently in its own folder ("/S",
// "_?=" and the uninstaller's folder, empty when it has none or it is not
// UTF-8) with our standard output and error, and waits for it; `stop`
// kills it. Errors: "Failed to run uninstaller: {path}" (with the cause),
// "Uninstaller exited with code {code}" (-1 for a signal).
[[nodiscard]] Expected<void> run_nsis_uninstaller(const std::filesystem::path& uninstaller,
                                                  std::stop_token stop = {});

// Package tool queries (`pkgutil`); empty or none on any failure.
std::vector<std::string> list_installed_pkgs();
std::optional<std::vector<std::string>> get_pkg_files(const std::string& id);
struct PkgInfo {
  std::string volume;
  std::string install_prefix;
};
std::optional<PkgInfo> get_pkg_info(const std::string& id);
// The `--pkg-info` text's volume and location lines as package information.
std::optional<PkgInfo> parse_pkg_info(std::string_view text);

// A per-user private temporary folder (0700, owned by us) for probes and
// mount points: $TMPDIR (or /tmp) + "/qlix-{uid}".
[[nodiscard]] Expected<std::filesystem::path> private_temp_dir();

}  // namespace qlix_lib::core::tools::handlers
