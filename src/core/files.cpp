#include "core/files.h"

#include <stdlib.h>

#include <system_error>

#include "adb/client.h"
#include "adb/device.h"
#include "adb/path.h"
#include "adb/runner.h"
#include "utils/exit_cleanup.h"
#include "utils/leftovers.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::files {

namespace {

constexpr const char* kLogTarget = "core::files";

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

namespace {

// adb's progress lines ("[ 19%] /sdcard/x"): what it had done, not why it
// stopped.
bool is_progress_line(std::string_view line) {
  line = utils::trim(line);
  if (line.size() < 3 || line.front() != '[') return false;
  const size_t close = line.find("%]");
  if (close == std::string_view::npos) return false;
  const std::string_view number = utils::trim(line.substr(1, close - 1));
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

namespace {

// What the run said, without progress lines; empty when it said nothing.
std::string said_text(const AdbCommandOutput& out) {
  // adb's push and pull print their errors on standard output, among their
  // progress lines.
  if (!utils::trim(out.stderr_text).empty()) return std::string(utils::trim(out.stderr_text));
  std::string text;
  for (const std::string& line : utils::split_lines(out.stdout_text)) {
    // A terminal's progress display rewrites one line with carriage returns.
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t cr = std::min(rest.find('\r'), rest.size());
      const std::string_view part = rest.substr(0, cr);
      rest.remove_prefix(std::min(cr + 1, rest.size()));
      if (utils::trim(part).empty() || is_progress_line(part)) continue;
      if (!text.empty()) text += "\n";
      text += std::string(part);
    }
  }
  return text;
}

}  // namespace

std::string failure_text(const AdbCommandOutput& out) {
  std::string text = said_text(out);
  if (!text.empty()) return text;
  return "the command exited with status " + std::to_string(out.status) + " and printed nothing";
}

std::string transfer_failure_text(const AdbCommandOutput& out) {
  std::string text = said_text(out);
  if (!text.empty()) return text;
  return "adb ended before the transfer was complete, with status " + std::to_string(out.status) +
         " and without saying why";
}

namespace {

std::optional<std::uint64_t> local_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace

std::span<const ErrorKindRow<FilesErrorKind>> FilesError::kinds() {
  using P = ErrorPayload;
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::FileNotFound, "FileNotFound", P::Text, "File not found: "},
      {Kind::DirectoryNotFound, "DirectoryNotFound", P::Text, "Directory not found: "},
      {Kind::PermissionDenied, "PermissionDenied", P::Text, "Permission denied: "},
      {Kind::AdbCommandFailed, "AdbCommandFailed", P::Text, "ADB command failed: "},
      {Kind::SettingsError, "SettingsError", P::Settings, "Configuration error: "},
  };
  return rows;
}

nlohmann::ordered_json FileInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["path"] = path;
  j["is_directory"] = is_directory;
  j["size"] = size ? nlohmann::ordered_json(*size) : nlohmann::ordered_json(nullptr);
  j["permissions"] = permissions;
  return j;
}

std::optional<FileInfo> parse_ls_line(std::string_view line, std::string_view base) {
  const std::vector<std::string_view> fields = utils::split_whitespace(line);
  if (fields.size() < 8) return std::nullopt;
  FileInfo info;
  info.permissions = std::string(fields[0]);
  info.is_directory = fields[0].front() == 'd';
  // A device node lists "major, minor" where the size stands.
  size_t name_field = 7;
  if (fields[4].back() == ',') {
    name_field = 8;
    if (fields.size() < 9) return std::nullopt;
  }
  if (!info.is_directory) info.size = utils::parse_u64(fields[4]);
  // The name starts one blank after the time column: blanks of its own at
  // its start are part of it.
  const std::string_view time = fields[name_field - 1];
  const auto offset = static_cast<size_t>(time.data() + time.size() - line.data()) + 1;
  std::string_view name = line.substr(std::min(offset, line.size()));
  if (fields[0].front() == 'l') {
    const size_t arrow = name.find(" -> ");
    if (arrow != std::string_view::npos) name = name.substr(0, arrow);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  info.name = std::string(name);
  // A name never holds "/": a line that does lists the path given itself (a
  // file, or a link shown as such), printed as it was asked for.
  info.path = name.find('/') != std::string_view::npos ? info.name
                                                       : std::string(strip_trailing_slashes(base)) + "/" + info.name;
  return info;
}

std::vector<FileInfo> parse_ls_output(std::string_view output, std::string_view base) {
  std::vector<FileInfo> entries;
  for (const std::string& line : utils::split_lines(output)) {
    if (line.empty() || line.rfind("total ", 0) == 0) continue;
    if (auto entry = parse_ls_line(line, base)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string quote_path(std::string_view path) { return utils::shell_quote(path); }

Expected<AdbCommandOutput, IoError> run_adb(const std::filesystem::path& adb_path,
                                            const std::optional<std::string>& serial,
                                            const std::vector<std::string>& args, std::stop_token stop,
                                            std::string_view log_target) {
  // The caller reads the status (its own error names the step).
  auto run = adb::DeviceRunner::program({adb_path.string(), serial, std::move(stop)}, std::string(log_target))
                 .run_status(args);
  if (!run) {
    const adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io()) return unexpected(*e.io());
    return unexpected(IoError(std::make_error_code(std::errc::invalid_argument), e.text()));
  }
  AdbCommandOutput out;
  out.stdout_text = run->out();
  out.stderr_text = run->err();
  out.status = run->status;
  out.success = run->success();
  return out;
}

Expected<AdbCommandOutput, IoError> pull_atomically(const std::filesystem::path& adb_path,
                                                    const std::optional<std::string>& serial,
                                                    const std::string& remote_path, const std::string& target,
                                                    std::stop_token stop, std::string_view log_target) {
  std::filesystem::path folder = std::filesystem::path(target).parent_path();
  if (folder.empty()) folder = ".";
  auto staging = utils::make_pull_staging(folder);
  if (!staging) {
    AdbCommandOutput failed;
    failed.stderr_text = utils::lossy_utf8(staging.error().message());
    return failed;
  }
  const std::filesystem::path partial = (*staging)->path() / "pull";
  auto out = run_adb(adb_path, serial, {"pull", "--", remote_path, partial.string()}, std::move(stop), log_target);
  if (!out || !out->success) return out;
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    out->success = false;
    out->stderr_text = "cannot move the pulled file to " + target + ": " + ec.message();
  }
  return out;
}

FilesResult<AdbCommandOutput> run_adb_command(const std::filesystem::path& adb_path,
                                              const std::optional<std::string>& serial,
                                              const std::vector<std::string>& args, std::stop_token stop) {
  auto out = run_adb(adb_path, serial, args, std::move(stop), kLogTarget);
  if (!out) return unexpected(FilesError::adb_command_failed("Failed to execute ADB: " + out.error().message()));
  return std::move(*out);
}

std::string remote_file_name(std::string_view remote_path) {
  std::string_view last;
  size_t start = 0;
  while (start <= remote_path.size()) {
    size_t slash = remote_path.find('/', start);
    if (slash == std::string_view::npos) slash = remote_path.size();
    std::string_view part = remote_path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !utils::is_valid_utf8(last)) return "file";
  return std::string(last);
}

bool is_device_root(std::string_view path) {
  if (path.empty()) return true;
  size_t depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      if (depth > 0) --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return depth == 0;
}

namespace {

// The longest path the device's file system takes (its PATH_MAX). A longer
// one never names a file, and a command line that long is cut off by the
// device's shell service with no useful answer.
constexpr size_t kMaxDevicePath = 4096;

std::optional<FilesError> refuse_long_path(const std::string& action, const std::string& path) {
  if (path.size() < kMaxDevicePath) return std::nullopt;
  return FilesError::adb_command_failed(action + ": the device path is too long (" + std::to_string(path.size()) +
                                        " bytes; the device accepts at most " + std::to_string(kMaxDevicePath - 1) +
                                        ")");
}

}  // namespace

FilesResult<FileOperations> FileOperations::make(Context& context) {
  const auto& settings = context.settings();
  if (!settings) return unexpected(FilesError::settings_error(settings.error()));
  auto found = adb::find_adb(*settings);
  FileOperations ops(found ? *found : std::filesystem::path("adb"));
  ops.with_stop_token(context.stop_origin().token());
  if (auto backend = context.backend()) ops.with_backend(*backend);
  return ops;
}

std::string FileOperations::adb_path_str() const { return utils::lossy_utf8(adb_path_.string()); }

FilesResult<AdbCommandOutput> FileOperations::run_adb_command(const std::vector<std::string>& args) const {
  // A copy writes into a path of its own: the adb program does it. A shell
  // step goes through the chosen backend, as every other device step of the
  // command does; either road tells a stream the headset cut before its
  // status from a whole answer. The caller reads the status.
  if (!backend_ || args.empty() || args.front() != "shell") {
    return files::run_adb_command(adb_path_, device_, args, stop_);
  }
  std::shared_ptr<const adb::AdbBackend> chosen = backend_;
  if (device_) chosen = std::shared_ptr<const adb::AdbBackend>(backend_->with_device(*device_));
  auto run = adb::DeviceRunner::bridge(chosen, adb::OpLimits{stop_, std::nullopt}).run_status(args);
  AdbCommandOutput out;
  if (!run) {
    const adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError) {
      return unexpected(FilesError::adb_command_failed("Failed to execute ADB: " + e.message()));
    }
    out.stderr_text = e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message();
    out.status = 1;
    return out;
  }
  out.stdout_text = run->out();
  // A failure's words are never blank nor a guess: a silent one names its
  // status, a cut one the cut.
  out.stderr_text = run->success() ? run->err() : run->words();
  out.status = run->status;
  out.success = run->success();
  return out;
}

FilesResult<std::vector<FileInfo>> FileOperations::list_files(const std::string& path, bool show_hidden,
                                                              bool keep_trailing_slash) const {
  log::logger(kLogTarget)->info("Listing files at: {}", path);
  if (auto refused = refuse_long_path("Failed to list files", path)) return unexpected(std::move(*refused));
  const std::string base(strip_trailing_slashes(path));
  // "ls -l /sdcard" shows a symbolic link itself, "ls -l /sdcard/" what it
  // points to.
  const bool into = keep_trailing_slash && base.size() < path.size();
  const std::string word = base.empty() ? "/" : quote_path(into ? base + "/" : base);
  auto out = run_adb_command({"shell", "ls", show_hidden ? "-la" : "-l", "--", word});
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success) return unexpected(FilesError::adb_command_failed("Failed to list files: " + failure_text(*out)));
  std::vector<FileInfo> entries = parse_ls_output(out->stdout_text, base);
  // The path itself is a symbolic link (on a headset /sdcard is one): a
  // link to a folder is listed as the folder, as the device's own `ls`
  // lists it, its entries keeping their own link flags; a link to anything
  // else stays the one entry.
  if (!into && !base.empty() && entries.size() == 1 && entries.front().name == base &&
      entries.front().permissions.starts_with('l')) {
    auto followed = run_adb_command({"shell", "ls", show_hidden ? "-la" : "-l", "--", quote_path(base + "/")});
    if (!followed) return unexpected(std::move(followed.error()));
    if (followed->success) {
      std::vector<FileInfo> inside = parse_ls_output(followed->stdout_text, base);
      bool total = false;
      for (const std::string& line : utils::split_lines(followed->stdout_text)) total |= line.rfind("total ", 0) == 0;
      // A listing that names the path itself again is no folder's.
      const bool itself = inside.size() == 1 && inside.front().name.find('/') != std::string::npos;
      if ((!inside.empty() || total) && !itself) return inside;
    }
  }
  if (entries.empty()) {
    // A long listing of an empty folder still prints its "total 0"; an
    // answer with neither that nor an entry (ls's own error printed with
    // status 0, or nothing) is not a listing.
    bool total = false;
    for (const std::string& line : utils::split_lines(out->stdout_text)) total |= line.rfind("total ", 0) == 0;
    if (!total) {
      std::string said(utils::trim(out->stdout_text + out->stderr_text));
      if (said.empty()) said = "ls printed nothing";
      return unexpected(FilesError::adb_command_failed("Failed to list files: " + said));
    }
  }
  return entries;
}

FilesResult<PullResult> FileOperations::pull_file(const std::string& remote_path, const std::string& local_path) const {
  log::logger(kLogTarget)->info("Pulling file from {} to {}", remote_path, local_path);
  if (auto refused = refuse_long_path("Failed to pull file", remote_path)) return unexpected(std::move(*refused));
  std::error_code ec;
  std::string target = local_path;
  if (std::filesystem::is_directory(local_path, ec)) {
    target = (std::filesystem::path(local_path) / remote_file_name(remote_path)).string();
  }
  auto out = pull_atomically(adb_path_, device_, remote_path, target, stop_, kLogTarget);
  if (!out) return unexpected(FilesError::adb_command_failed("Failed to execute ADB: " + out.error().message()));
  if (!out->success) {
    return unexpected(FilesError::adb_command_failed("Failed to pull file: " + transfer_failure_text(*out)));
  }
  PullResult result;
  result.size = local_size(target);
  result.local_path = std::move(target);
  return result;
}

FilesResult<bool> FileOperations::is_device_folder(const std::string& remote_path) const {
  const std::vector<std::string> args{"shell", "[ -d " + quote_path(remote_path) + " ]"};
  const auto unsure = [&](const std::string& words) {
    return FilesError::adb_command_failed("Failed to push file: cannot tell whether " + remote_path +
                                          " is a folder: " + words);
  };
  if (!backend_) {
    auto out = files::run_adb_command(adb_path_, device_, args, stop_);
    if (!out) return unexpected(std::move(out.error()));
    if (out->success) return true;
    if (out->status == 1 && said_text(*out).empty()) return false;
    return unexpected(unsure(failure_text(*out)));
  }
  std::shared_ptr<const adb::AdbBackend> chosen = backend_;
  if (device_) chosen = std::shared_ptr<const adb::AdbBackend>(backend_->with_device(*device_));
  auto run = adb::DeviceRunner::bridge(chosen, adb::OpLimits{stop_, std::nullopt}).run_status(args);
  if (!run) {
    const adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError) {
      return unexpected(FilesError::adb_command_failed("Failed to execute ADB: " + e.message()));
    }
    // No headset to ask (none, several, offline): the copy meets that
    // itself and says it in adb's words.
    if (e.kind() != adb::AdbError::Kind::CommandFailed) return false;
    return unexpected(unsure(e.text()));
  }
  if (run->success()) return true;
  if (!run->cut && run->status == 1 && utils::trim(run->out()).empty() && utils::trim(run->err()).empty()) {
    return false;
  }
  return unexpected(unsure(run->words()));
}

FilesResult<PushResult> FileOperations::push_file(const std::string& local_path, const std::string& remote_path) const {
  log::logger(kLogTarget)->info("Pushing file from {} to {}", local_path, remote_path);
  if (auto refused = refuse_long_path("Failed to push file", remote_path)) return unexpected(std::move(*refused));
  std::error_code ec;
  const auto status = std::filesystem::status(local_path, ec);
  if (ec || !std::filesystem::exists(status)) return unexpected(FilesError::file_not_found(local_path));
  // adb skips such a thing (also inside a folder) with a warning and still
  // reports success.
  if (const auto special = utils::platform::find_special_file(local_path)) {
    return unexpected(
        FilesError::adb_command_failed("Failed to push file: " + special->string() + " is not a regular file"));
  }
  // Into a folder that is already there, the copy lands under the local
  // name: that is the path reported. Asked before the copy, which would make
  // the destination a folder when the source is one.
  std::string written = remote_path;
  auto is_dir = is_device_folder(remote_path);
  if (!is_dir) return unexpected(std::move(is_dir.error()));
  if (*is_dir) {
    std::filesystem::path local(local_path);
    std::string name = local.filename().string();
    if (name.empty()) name = local.parent_path().filename().string();
    if (!name.empty()) written = (remote_path.ends_with('/') ? remote_path : remote_path + "/") + name;
  }
  auto out = run_adb_command({"push", "--", local_path, remote_path});
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success) {
    return unexpected(FilesError::adb_command_failed("Failed to push file: " + transfer_failure_text(*out)));
  }
  return PushResult{written, local_size(local_path)};
}

FilesResult<std::string> FileOperations::delete_file(const std::string& path, bool recursive) const {
  log::logger(kLogTarget)->info("Deleting {} (recursive={})", path, recursive ? "true" : "false");
  if (auto refused = refuse_long_path("Failed to delete", path)) return unexpected(std::move(*refused));
  if (recursive && is_device_root(path)) {
    return unexpected(FilesError::permission_denied(path.empty()
                                                        ? std::string("refusing to delete an empty path recursively")
                                                        : "refusing to delete the device root recursively: " + path));
  }
  const std::string command = (recursive ? "rm -rf -- " : "rm -- ") + quote_path(path);
  auto out = run_adb_command({"shell", command});
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success) return unexpected(FilesError::adb_command_failed("Failed to delete: " + failure_text(*out)));
  return "Deleted: " + path;
}

FilesResult<std::string> FileOperations::create_directory(const std::string& path, bool parents) const {
  log::logger(kLogTarget)->info("Creating directory {} (parents={})", path, parents ? "true" : "false");
  if (auto refused = refuse_long_path("Failed to create directory", path)) return unexpected(std::move(*refused));
  const std::string command = (parents ? "mkdir -p -- " : "mkdir -- ") + quote_path(path);
  auto out = run_adb_command({"shell", command});
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success) {
    return unexpected(FilesError::adb_command_failed("Failed to create directory: " + failure_text(*out)));
  }
  return "Created directory: " + path;
}

}  // namespace qlix_lib::core::files
