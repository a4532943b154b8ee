// The headset's file manager: list a device directory, pull a file to this
// computer, push a file to the device, delete a device path, create a device
// directory.
//
// These operations do not go through the shared backend: each one starts the
// adb executable as a child process with a fixed argument vector and judges
// the outcome by its exit status and output. A path placed into a device
// shell line is one quoted word after "--", so no path can become an option
// or be read by the shell; paths passed to adb as arguments follow "--" too.
// A `FileOperations` is a plain value made per request; several may run at
// once. Each child is killed and reaped when the stop token (the context's,
// or the one given with `with_stop_token`) is triggered; there is no time
// limit otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/backend.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "utils/error.h"

namespace qlix_lib::core::files {

enum class FilesErrorKind {
  FileNotFound,       // text
  DirectoryNotFound,  // text
  PermissionDenied,   // text
  AdbCommandFailed,   // text
  SettingsError,      // a settings error
};

// "File not found: {}", "Directory not found: {}", "Permission denied: {}",
// "ADB command failed: {}", "Configuration error: {}"; SettingsError has the
// settings error as its cause.
class FilesError : public FeatureError<FilesError, FilesErrorKind> {
 public:
  // The accessors of the wrapped errors, beside the constructors of the same name.
  using FeatureError::settings_error;

  static FilesError file_not_found(std::string text) { return with_text(Kind::FileNotFound, std::move(text)); }
  static FilesError directory_not_found(std::string text) {
    return with_text(Kind::DirectoryNotFound, std::move(text));
  }
  static FilesError permission_denied(std::string text) { return with_text(Kind::PermissionDenied, std::move(text)); }
  static FilesError adb_command_failed(std::string text) { return with_text(Kind::AdbCommandFailed, std::move(text)); }
  static FilesError settings_error(config::SettingsError error) {
    return wrapping(Kind::SettingsError, std::move(error));
  }

 private:
  friend FeatureError;
  FilesError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using FilesResult = Expected<T, FilesError>;

// One entry of a device directory listing.
struct FileInfo {
  std::string name;
  std::string path;  // the listed directory without trailing "/", "/", name
  bool is_directory = false;
  std::optional<std::uint64_t> size;  // absent for directories and unreadable sizes
  std::string permissions;            // the mode text as listed

  // {"name", "path", "is_directory", "size" (null when absent), "permissions"}.
  nlohmann::ordered_json to_json() const;
  bool operator==(const FileInfo&) const = default;
};

// Reads one line of `ls -l` (permissions, links, owner, group, size, date,
// time, name). Fewer than 8 fields gives nothing. The name is everything from
// the name column to the end of the line, so names with blanks stay whole; a
// symbolic link's " -> target" is cut off, giving the link's own name; for a
// character or block device ("major, minor" in place of the size) the name
// column is one further on. "." and ".." give nothing. Pure.
std::optional<FileInfo> parse_ls_line(std::string_view line, std::string_view base);
// Every line of a listing, skipping empty lines and "total " lines, in order.
std::vector<FileInfo> parse_ls_output(std::string_view output, std::string_view base);

// The path as one word of the device shell (single-quoted, each "'" written
// as '\'').
std::string quote_path(std::string_view path);

// What one adb run gave.
struct AdbCommandOutput {
  std::string stdout_text;  // UTF-8, invalid bytes replaced by U+FFFD
  std::string stderr_text;
  bool success = false;  // exited with status 0
  int status = 0;        // the exit status (128 + N for signal N)
};

// Starts `adb_path` with "-s" and the serial (when given) and `args`, both
// output streams captured, stdin from /dev/null, and waits for it. Logs the
// command line at debug level to `log_target`. Fails with an I/O error when
// the child cannot be started, when the serial begins with "-", when an
// output stream passes 256 MiB, or when `stop` ends it (operation cancelled).
[[nodiscard]] Expected<AdbCommandOutput, IoError> run_adb(const std::filesystem::path& adb_path,
                                                          const std::optional<std::string>& serial,
                                                          const std::vector<std::string>& args, std::stop_token stop,
                                                          std::string_view log_target);

// Pulls `remote_path` to `target` without ever leaving a partial file
// there: adb writes into a private folder (0700) made beside `target`, and
// only a successful pull is renamed into place, so a failed or cancelled
// pull leaves `target` as it was. The folder is removed on every path. A
// folder that cannot be made, or a rename that fails, is reported as an
// unsuccessful run whose `stderr_text` says why. Errors as `run_adb`.
[[nodiscard]] Expected<AdbCommandOutput, IoError> pull_atomically(const std::filesystem::path& adb_path,
                                                                  const std::optional<std::string>& serial,
                                                                  const std::string& remote_path,
                                                                  const std::string& target, std::stop_token stop,
                                                                  std::string_view log_target);

// What a failed run said: its standard error, or its standard output when
// the error stream is blank (adb's push and pull report there, among
// progress lines, which are left out), or its status when it said nothing
// ("the command exited with status N and printed nothing"); never blank.
std::string failure_text(const AdbCommandOutput& out);
// The same for a copy: one that said nothing is "adb ended before the
// transfer was complete, with status N and without saying why".
std::string transfer_failure_text(const AdbCommandOutput& out);

// `run_adb` with the start failure as AdbCommandFailed "Failed to execute
// ADB: {}".
[[nodiscard]] FilesResult<AdbCommandOutput> run_adb_command(const std::filesystem::path& adb_path,
                                                            const std::optional<std::string>& serial,
                                                            const std::vector<std::string>& args,
                                                            std::stop_token stop = {});

struct PullResult {
  std::string local_path;             // the file written
  std::optional<std::uint64_t> size;  // when its status can be read
  bool operator==(const PullResult&) const = default;
};

struct PushResult {
  std::string remote_path;  // where the copy was written (under the local name in a folder)
  std::optional<std::uint64_t> size;  // of the local file
  bool operator==(const PushResult&) const = default;
};

class FileOperations {
 public:
  explicit FileOperations(std::filesystem::path adb_path, std::optional<std::string> device = std::nullopt)
      : adb_path_(std::move(adb_path)), device_(std::move(device)) {}

  // Loads the settings (failure: SettingsError) and finds adb with them (the
  // bare name "adb" when none is found). No device is set: the stored
  // default device is not used here. The stop is the context's (the run's
  // or the agent request's: see `Context::stop_origin`).
  [[nodiscard]] static FilesResult<FileOperations> make(Context& context);

  // Replaces the device; none lets adb choose.
  FileOperations& with_device(std::optional<std::string> serial) {
    device_ = std::move(serial);
    return *this;
  }
  // Ends the running child when stop is requested.
  FileOperations& with_stop_token(std::stop_token stop) {
    stop_ = std::move(stop);
    return *this;
  }
  // The chosen backend (unbound): the shell steps (list, delete, create)
  // go through it, so the built-in client sees a listing the headset cut
  // short. Without one, and for the copies, the adb program runs.
  FileOperations& with_backend(std::shared_ptr<const adb::AdbBackend> backend) {
    backend_ = std::move(backend);
    return *this;
  }

  const std::filesystem::path& adb_path() const { return adb_path_; }
  const std::optional<std::string>& device() const { return device_; }
  // The adb path as text (invalid UTF-8 replaced by U+FFFD).
  std::string adb_path_str() const;

  // "ls -l" (or "-la" with hidden entries) of the path without trailing
  // "/"; with `keep_trailing_slash` a path given with a trailing "/" is sent
  // with one "/", so a symbolic link to a folder lists the folder's
  // contents. A path without it that is itself a link to a folder is
  // listed as the folder too (a link to anything else as the link). The
  // entries' paths are the path without trailing "/", "/",
  // name. A failed child: AdbCommandFailed "Failed to list files: " + its
  // stderr.
  [[nodiscard]] FilesResult<std::vector<FileInfo>> list_files(const std::string& path, bool show_hidden,
                                                              bool keep_trailing_slash = false) const;
  // Into `local_path`, or under the remote file's name inside it when it is
  // an existing directory ("file" when the remote path has no name). A
  // failed pull leaves no partial file (`pull_atomically`).
  [[nodiscard]] FilesResult<PullResult> pull_file(const std::string& remote_path, const std::string& local_path) const;
  // FileNotFound, before adb is started, when the local file's status
  // cannot be read.
  [[nodiscard]] FilesResult<PushResult> push_file(const std::string& local_path, const std::string& remote_path) const;
  // "Deleted: " and the path. A recursive delete of the device root (any
  // spelling of "/") or of an empty path is refused with PermissionDenied
  // before anything is sent.
  [[nodiscard]] FilesResult<std::string> delete_file(const std::string& path, bool recursive) const;
  // "Created directory: " and the path.
  [[nodiscard]] FilesResult<std::string> create_directory(const std::string& path, bool parents) const;

  // `run_adb_command` with this object's adb path, device and stop token;
  // a shell step through the backend when one is set (a bridge error, such
  // as no headset, is then a failed run with the bridge's words).
  [[nodiscard]] FilesResult<AdbCommandOutput> run_adb_command(const std::vector<std::string>& args) const;

 private:
  // Whether `remote_path` is a folder on the device: the test's status 0 is a
  // folder, 1 with nothing printed anything else; any other answer (words, a
  // status of its own, a cut stream) is an error. With no headset to ask it
  // answers no, and the copy reports that.
  [[nodiscard]] FilesResult<bool> is_device_folder(const std::string& remote_path) const;

  std::filesystem::path adb_path_;
  std::optional<std::string> device_;
  std::stop_token stop_;
  std::shared_ptr<const adb::AdbBackend> backend_;
};

// The name a pulled file gets inside a local directory: the last component
// of the remote path ("." components ignored), or "file" when there is none
// or it is "..".
std::string remote_file_name(std::string_view remote_path);

// True when `path`, read as a device path (relative to "/", where the device
// shell starts), names the root once "." and ".." are resolved, or is empty.
bool is_device_root(std::string_view path);

}  // namespace qlix_lib::core::files
