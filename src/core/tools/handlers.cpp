/*
 * Turns a downloaded tool file into installed files: the kind comes from the file name or the
 * registry type, and install() hands the file to the matching strategy. ZIP unpacking adds up the
 * declared sizes first, then writes folders and files while link entries are queued, then makes
 * the links and checks where they lead; that order must hold. Tar unpacking is left to the tar
 * program, after which a lone wrapper folder is flattened. Both return the paths they installed,
 * from which install() takes its count. Errors are returned, not thrown, with no rollback of what
 * was already written.
 */
#include "core/tools/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/tools/fs_util.h"
#include "core/tools/zip.h"
#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::tools::handlers {

namespace fs = std::filesystem;
using fs_util::is_within;
using fs_util::lower_ascii;

namespace {

auto logger() { return log::logger("core::tools::handlers"); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

// Pairs a context with the last system error, so it has to be called right after the failing call,
// before a close or another call can replace errno.
Error os_error(std::string context) { return Error(std::move(context), Error(IoError::last().message())); }
Error os_error(std::string context, const std::error_code& ec) {
  return Error(std::move(context), Error(IoError(ec).message()));
}

// A directory descriptor that closes itself.
class Dir {
 public:
  // A negative descriptor means "not open", so the result of a failed open or dup can be handed
  // straight in and then tested with ok().
  explicit Dir(int fd = -1) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Closes the descriptor held so far before taking over the other one. open_dirs_beneath relies
  // on this to release each parent as it steps down.
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens (creating when missing) each component of `rel` below `root`,
// never following a link; the descriptor of the last one.
Expected<Dir> open_dirs_beneath(const Dir& root, const fs::path& rel) {
  // Works on a duplicate, so closing `current` on the way down leaves the caller's root open. An
  // empty `rel`, as for a file at the top of an archive, skips the loop and returns this
  // duplicate.
  Dir current(::dup(root.fd()));
  if (!current.ok()) return unexpected(Error(IoError::last().message()));
  for (const fs::path& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return unexpected(Error("a path climbs out of the install directory"));
    // EEXIST is accepted because the folder may be there already, but a link or a plain file of
    // that name gives it too. The openat below sorts those out: O_DIRECTORY and O_NOFOLLOW make it
    // fail on both. For "a/b", a is made and opened below the root, then b below a.
    if (::mkdirat(current.fd(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return unexpected(Error(IoError::last().message()));
    Dir next(::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return unexpected(Error(IoError::last().message()));
    current = std::move(next);
  }
  return current;
}

// Lexical resolution: "." dropped, ".." removes the last component.
fs::path lexical(const fs::path& p) {
  // Works on the text alone, as the path may not exist yet. A ".." at the filesystem root is
  // dropped: "/a/../../b" becomes "/b".
  fs::path out;
  for (const fs::path& part : p) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// A link entry held back until the files are written. `rel` places it beneath the root descriptor,
// while `out` serves messages and the returned list.
struct PendingLink {
  fs::path rel;  // below the install directory
  std::string target;
  fs::path out;
};

}  // namespace

std::string_view handler_text(InstallHandler kind) {
  switch (kind) {
    case InstallHandler::Zip: return "ZIP";
    case InstallHandler::Tar: return "TAR";
    case InstallHandler::Dmg: return "DMG";
    case InstallHandler::Pkg: return "PKG";
    case InstallHandler::Msi: return "MSI";
    case InstallHandler::Nsis: return "NSIS";
    case InstallHandler::Binary: return "Binary";
  }
  // Reached when the value matches no enumerator, which the unchecked cast in from_type could
  // produce.
  return "Binary";
}

// Carries the number over unchanged, so both enums must give the same kind the same value;
// inserting a kind in just one of them would shift the handlers chosen.
InstallHandler from_type(registry::InstallHandlerType type) { return static_cast<InstallHandler>(type); }

InstallHandler from_filename(std::string_view name) {
  const std::string l = utils::lossy_utf8(lower_ascii(name));
  // The shortest suffix tested has four characters, so a shorter name cannot match. A name without
  // a listed suffix, such as "tool" or "tool.gz", ends up as Binary.
  if (l.size() < 4) return InstallHandler::Binary;
  if (ends_with(l, ".zip")) return InstallHandler::Zip;
  if (ends_with(l, ".tar.gz") || ends_with(l, ".tgz") || ends_with(l, ".tar.bz2") || ends_with(l, ".tar.xz")) {
    return InstallHandler::Tar;
  }
  if (ends_with(l, ".dmg")) return InstallHandler::Dmg;
  if (ends_with(l, ".pkg")) return InstallHandler::Pkg;
  if (ends_with(l, ".msi")) return InstallHandler::Msi;
  if (ends_with(l, ".exe")) return InstallHandler::Nsis;
  return InstallHandler::Binary;
}

Expected<std::uint64_t> install(InstallHandler kind, const fs::path& file, const fs::path& install_dir) {
  switch (kind) {
    case InstallHandler::Zip: {
      auto files = zip_extract(file, install_dir);
      if (!files) return unexpected(files.error());
      // Looks at what was written, not at the archive's entries: folders and skipped entries don't
      // count, so a ZIP with a folder and one disk image in it still chains.
      if (files->size() == 1) {
        const std::string l = lower_ascii(utils::lossy_utf8(files->front().string()));
        if (ends_with(l, ".dmg") || ends_with(l, ".pkg")) {
          const fs::path nested = files->front();
          const InstallHandler inner = from_filename(l);
          logger()->info("ZIP contained nested installer: {}; chaining to {} handler", nested.string(),
                         handler_text(inner));
          auto count = inner == InstallHandler::Dmg ? dmg_install(nested, install_dir)
                                                    : pkg_install(nested, install_dir);
          // The nested installer is deleted only after it succeeded, and a failed deletion does
          // not spoil the install. The count returned is the inner handler's.
          if (!count) return count;
          std::error_code ec;
          fs::remove(nested, ec);
          return count;
        }
      }
      return static_cast<std::uint64_t>(files->size());
    }
    case InstallHandler::Tar: {
      auto files = tar_extract(file, install_dir);
      if (!files) return unexpected(files.error());
      return static_cast<std::uint64_t>(files->size());
    }
    case InstallHandler::Dmg: return dmg_install(file, install_dir);
    case InstallHandler::Pkg: return pkg_install(file, install_dir);
    case InstallHandler::Msi: return msi_install(file, install_dir);
    case InstallHandler::Nsis: return nsis_install(file, install_dir);
    case InstallHandler::Binary: return binary_direct(file, install_dir);
  }
  return unexpected(Error("unknown install handler"));
}

Expected<std::vector<fs::path>> zip_extract(const fs::path& archive_path, const fs::path& install_dir,
                                            std::uint64_t max_unpacked) {
  auto archive = zip::Archive::open(archive_path);
  if (!archive) return unexpected(archive.error());
  logger()->info("Extracting {} entries to {}", archive->entries().size(), install_dir.string());
  {
    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) return unexpected(os_error("Failed to create install directory", ec));
  }
  // Adds up the declared sizes before any entry is written. With a limit of 16 GiB, three entries
  // of 6 GiB give 6, 12 and then 18, so the third one ends the call.
  std::uint64_t declared = 0;
  for (const auto& e : archive->entries()) {
    if (!e.is_dir()) declared += e.size;
    if (declared > max_unpacked) {
      return unexpected(Error("Failed to read ZIP archive",
                              Error("the archive unpacks to more than " + std::to_string(max_unpacked) + " bytes")));
    }
  }
  // The absolute path serves the link checks further down, while writing goes through the `root`
  // descriptor. That is opened without O_NOFOLLOW, so the install folder itself may be a link.
  const fs::path root_path = fs::absolute(install_dir);
  Dir root(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return unexpected(os_error("Failed to create install directory"));

  std::vector<fs::path> written;
  std::vector<PendingLink> links;
  for (const zip::Entry& entry : archive->entries()) {
    auto rel = entry.enclosed_name();
    // An entry without a usable name is skipped instead of failing the archive, so the result can
    // be shorter than the entry list.
    if (!rel) {
      logger()->debug("Skipping ZIP entry with invalid path");
      continue;
    }
    const fs::path out = install_dir / *rel;
    if (entry.is_dir()) {
      if (auto d = open_dirs_beneath(root, *rel); !d) {
        return unexpected(Error("Failed to create directory: " + out.string(), d.error()));
      }
      continue;
    }
    const auto mode = entry.unix_mode();
    // The top bits of a Unix mode hold the file type, and 0120000 marks a link, whose content is
    // its target: 0120777 & 0170000 gives 0120000. An entry without a mode is written as a plain
    // file.
    if (mode && (*mode & 0170000) == 0120000) {
      std::string target;
      auto r = archive->read(entry, [&](std::string_view chunk) {
        target.append(chunk);
        // Asks the reader to stop once the target passes 4096 bytes, so a large entry marked as a
        // link is not gathered in memory.
        return target.size() <= 4096;
      });
      if (!r) return unexpected(Error("Failed to read symlink target for: " + out.string(), r.error()));
      target = std::string(utils::trim(target));
      links.push_back({*rel, target, out});
      continue;
    }
    // Parents are made on demand, as an archive need not list a folder before the files in it.
    auto parent = open_dirs_beneath(root, rel->parent_path());
    if (!parent)
      return unexpected(Error("Failed to create parent directory: " + out.parent_path().string(), parent.error()));
    const std::string leaf = rel->filename().string();
    // O_TRUNC replaces the content of an existing file, while O_NOFOLLOW makes the open fail when
    // a link already has this name.
    const int fd = ::openat(parent->fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(os_error("Failed to create file: " + out.string()));
    bool write_failed = false;
    auto r = archive->read(entry, [&](std::string_view chunk) {
      // write may take just part of the chunk, so the loop drops what went through and goes on; an
      // interrupted call is repeated. `write_failed` later tells a disk error from an archive
      // error.
      while (!chunk.empty()) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          write_failed = true;
          return false;
        }
        chunk.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    });
    if (!r) {
      // The cause is taken before the close, which may overwrite errno.
      Error cause = write_failed ? Error(IoError::last().message()) : r.error();
      ::close(fd);
      return unexpected(Error("Failed to extract file: " + out.string(), cause));
    }
    // Set through the descriptor because the mode given to openat is cut by the umask and ignored
    // for a file that already existed. The mask keeps the nine permission bits: 0104755 & 0777 is
    // 0755.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode & 0777)) != 0) {
      Error e = os_error("Failed to set permissions on: " + out.string());
      ::close(fd);
      return unexpected(e);
    }
    ::close(fd);
    written.push_back(out);
  }

  // Links last, so no file above was written through one.
  std::vector<fs::path> made;
  for (const PendingLink& link : links) {
    if (link.target.empty() || fs::path(link.target).is_absolute()) {
      logger()->warn("Skipping symlink with absolute target: {} -> {}", link.out.string(), link.target);
      continue;
    }
    // The target counts from the link's own folder. With root /opt/t and link bin/x, "../lib/y"
    // resolves to /opt/t/lib/y and is kept, while "../../y" resolves to /opt/y and is skipped.
    const fs::path resolved = lexical(root_path / link.rel.parent_path() / link.target);
    if (!is_within(resolved, lexical(root_path))) {
      logger()->warn("Skipping symlink that escapes install dir: {} -> {} (resolves to {})", link.out.string(),
                     link.target, resolved.string());
      continue;
    }
    // This walk refuses links as well, so a link entry placed below a link made earlier ends the
    // extraction with an error.
    auto parent = open_dirs_beneath(root, link.rel.parent_path());
    if (!parent) {
      return unexpected(Error("Failed to create parent directory: " + link.out.parent_path().string(), parent.error()));
    }
    // Replaces nothing: a name already taken makes the call fail, and the extraction with it.
    if (::symlinkat(link.target.c_str(), parent->fd(), link.rel.filename().c_str()) != 0) {
      return unexpected(os_error("Failed to create symlink: " + link.out.string() + " -> " + link.target));
    }
    logger()->debug("Symlink: {} -> {}", link.out.string(), link.target);
    made.push_back(link.out);
    written.push_back(link.out);
  }
  // A link may lead through another link; what each finally reaches must
  // still be inside.
  std::error_code ec;
  // The root is resolved too, since it may sit behind a link, as /tmp does on macOS. Compared with
  // an unresolved root, good links would look as if they led outside.
  const fs::path canonical_root = fs::weakly_canonical(root_path, ec);
  for (const fs::path& link : made) {
    const fs::path reached = fs::weakly_canonical(link, ec);
    if (ec || !is_within(reached, canonical_root)) {
      logger()->warn("Removing symlink that leads out of the install dir: {}", link.string());
      fs::remove(link, ec);
      // The removed link must leave the list as well, or install() would count it.
      written.erase(std::remove(written.begin(), written.end(), link), written.end());
    }
  }
  logger()->info("Extracted {} files", written.size());
  return written;
}

Expected<std::vector<fs::path>> tar_extract(const fs::path& archive, const fs::path& install_dir) {
  {
    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) return unexpected(os_error("Failed to create install directory", ec));
  }
  const std::string l = lower_ascii(utils::lossy_utf8(archive.string()));
  // The suffix picks the decompression flag; with another name plain -xf leaves the format to tar.
  std::string option = "-xf";
  if (l.size() >= 4) {
    if (ends_with(l, ".tar.gz") || ends_with(l, ".tgz"))
      option = "-xzf";
    else if (ends_with(l, ".tar.bz2"))
      option = "-xjf";
    else if (ends_with(l, ".tar.xz"))
      option = "-xJf";
  }
  logger()->info("Extracting TAR archive {} to {}", archive.string(), install_dir.string());
  auto run = utils::Subprocess::run(
      {"tar", "--no-same-owner", "--no-same-permissions", option, archive.string(), "-C", install_dir.string()});
  if (!run) return unexpected(Error("Failed to run tar for archive extraction", Error(run.error().message())));
  if (!run->status.success()) {
    return unexpected(Error("Failed to extract TAR archive: " + utils::lossy_utf8(run->stderr_data)));
  }
  std::vector<fs::directory_entry> top;
  {
    std::error_code ec;
    fs::directory_iterator it(install_dir, ec);
    if (ec) return unexpected(os_error("Failed to read install directory after extraction", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      top.push_back(*it);
    }
  }
  std::error_code ec;
  // Flattens "tool-1/bin/x" to "bin/x". Whatever was in the folder before counts as well, so one
  // leftover item stops the flattening. is_directory follows links, hence the separate link test.
  if (top.size() == 1 && top.front().is_directory(ec) && !top.front().is_symlink(ec)) {
    const fs::path wrapper = top.front().path();
    logger()->info("Flattening single wrapper directory: {}", wrapper.filename().string());
    std::vector<fs::path> inner;
    fs::directory_iterator it(wrapper, ec);
    if (ec) return unexpected(os_error("Failed to read wrapper directory", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return unexpected(os_error("Failed to read wrapper directory entry", ec));
      inner.push_back(it->path());
    }
    // The names were gathered first, so the wrapper is not changed while it is being listed.
    for (const fs::path& p : inner) {
      const fs::path dest = install_dir / p.filename();
      fs::rename(p, dest, ec);
      if (ec) return unexpected(os_error("Failed to move " + p.string() + " to " + dest.string(), ec));
    }
    // Deletes just an empty folder, so anything left in the wrapper becomes an error instead of
    // being lost.
    fs::remove(wrapper, ec);
    if (ec) return unexpected(os_error("Failed to remove wrapper directory " + wrapper.string(), ec));
  }
  // Listed after the flattening, so the paths are final. Files that were in the folder beforehand
  // are included in the list and the count.
  auto files = collect_extracted_files(install_dir);
  if (files) logger()->info("Extracted {} files", files->size());
  return files;
}

Expected<std::uint64_t> binary_direct(const fs::path& file, const fs::path& install_dir) {
  if (!file.has_filename()) return unexpected(Error("Binary path has no filename"));
  const fs::path dest = install_dir / file.filename();
  logger()->info("Installing binary: {} -> {}", file.string(), dest.string());
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return unexpected(os_error("Failed to create install directory", ec));
  fs::copy_file(file, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return unexpected(os_error("Failed to copy binary from " + file.string() + " to " + dest.string(), ec));
  // Set explicitly, since a downloaded file usually lacks the execute bit and the copy would carry
  // that over.
  fs::permissions(dest, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return unexpected(os_error("Failed to set executable permissions on " + dest.string(), ec));
  logger()->debug("Set executable permissions on {}", dest.string());
  logger()->info("Binary installed: {}", dest.string());
  return 1;
}

namespace {
Expected<void> walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unexpected(os_error("Failed to read extracted directory " + dir.string(), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(os_error("Failed to read directory entry under " + dir.string(), ec));
    // Asks about the item itself, so a link to a folder is listed as one item and not entered;
    // this also keeps link cycles from causing endless recursion.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return unexpected(os_error("Failed to read file type for extracted path " + it->path().string(), ec));
    if (fs::is_directory(st)) {
      if (auto r = walk(it->path(), out); !r) return r;
    } else {
      out.push_back(it->path());
    }
  }
  return {};
}
}  // namespace

Expected<std::vector<fs::path>> collect_extracted_files(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  // Whatever keeps the folder from being examined gives an empty list, while a failure further
  // down in walk is an error and drops the partial list.
  if (ec) return std::vector<fs::path>{};
  std::vector<fs::path> out;
  if (auto r = walk(dir, out); !r) return unexpected(r.error());
  return out;
}

Expected<fs::path> private_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored, as the result would depend on the working directory.
  const fs::path base = tmp != nullptr && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
  const fs::path dir = base / ("qlix-" + std::to_string(::getuid()));
  // Creates one level only, so the base must exist. An existing entry is accepted here and judged
  // by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return unexpected(os_error("Failed to create " + dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(os_error("Failed to inspect " + dir.string()));
  // lstat looks at the entry itself, so a link fails the folder test. The mask finds rights of
  // group and others: 0755 & 077 is 055 and is refused, 0700 gives 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return unexpected(Error(dir.string() + " is not a private folder of this user; refusing to use it"));
  }
  return dir;
}

}  // namespace qlix_lib::core::tools::handlers
