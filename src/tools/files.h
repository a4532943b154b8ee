// The device file tools of the agent server: `pull_file`, `push_file`,
// `list_device_files`, `delete_device_file` and `create_device_directory`.
//
// Each tool value holds its request's values; `execute` builds the file
// operations (settings, adb search) and runs one adb child through them. The
// device is the request's `device_id` or none (adb then picks); the stored
// default device is not used. Device paths that begin with "-" are refused
// before anything runs, so no value can reach adb or a device program as an
// option. The host paths an agent names are written to the server log at
// info level. Tools keep no state; concurrent calls share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "tools/fields.h"
#include "tool_runtime.h"

namespace qlix_lib::tools::files {

// What `pull_file` and `push_file` answer.
struct TransferResult {
  bool success = true;
  std::optional<std::uint64_t> bytes_transferred;  // null when unknown
  std::string source;
  std::string destination;
  bool operator==(const TransferResult&) const = default;
  // {"success", "bytes_transferred", "source", "destination"}.
  nlohmann::ordered_json to_json() const;
};

// What `list_device_files` answers: {"files": [FileInfo...]}.
struct ListDeviceFilesOutput {
  std::vector<core::files::FileInfo> files;
  nlohmann::ordered_json to_json() const;
};

// What `delete_device_file` and `create_device_directory` answer.
struct PathActionOutput {
  bool success = true;
  std::string path;
  std::string message;
  bool operator==(const PathActionOutput&) const = default;
  // {"success", "path", "message"}.
  nlohmann::ordered_json to_json() const;
};
using DeleteFileOutput = PathActionOutput;
using CreateDirectoryOutput = PathActionOutput;

// The refusal of a device path that begins with "-" (InvalidArgument).
std::optional<qlix_tool_runtime::ToolError> refuse_option_like(const std::string& what, const std::string& value);

// Copies `remote_path` to `local_path` (or to the remote file's name inside
// it when it is an existing directory).
struct PullFileTool {
  using Output = TransferResult;
  std::string remote_path;
  std::string local_path;
  std::optional<std::string> device_id;
  [[nodiscard]] qlix_tool_runtime::ToolResult<TransferResult> execute(qlix_tool_runtime::ToolContext& ctx);
};

// Copies `local_path` (which must exist) to `remote_path`.
struct PushFileTool {
  using Output = TransferResult;
  std::string local_path;
  std::string remote_path;
  std::optional<std::string> device_id;
  [[nodiscard]] qlix_tool_runtime::ToolResult<TransferResult> execute(qlix_tool_runtime::ToolContext& ctx);
};

// Lists a device directory; hidden entries only with `show_hidden` true.
struct ListDeviceFilesTool {
  using Output = ListDeviceFilesOutput;
  std::string path;
  std::optional<std::string> device_id;
  std::optional<bool> show_hidden;
  [[nodiscard]] qlix_tool_runtime::ToolResult<ListDeviceFilesOutput> execute(qlix_tool_runtime::ToolContext& ctx);
};

// Deletes a device path; directories with contents only with `recursive`.
struct DeleteDeviceFileTool {
  using Output = DeleteFileOutput;
  std::string path;
  std::optional<std::string> device_id;
  std::optional<bool> recursive;
  [[nodiscard]] qlix_tool_runtime::ToolResult<DeleteFileOutput> execute(qlix_tool_runtime::ToolContext& ctx);
};

// Creates a device directory, with its parents unless `parents` is false.
struct CreateDeviceDirectoryTool {
  using Output = CreateDirectoryOutput;
  std::string path;
  std::optional<std::string> device_id;
  std::optional<bool> parents;
  [[nodiscard]] qlix_tool_runtime::ToolResult<CreateDirectoryOutput> execute(qlix_tool_runtime::ToolContext& ctx);
};

static_assert(qlix_tool_runtime::ToolExecute<PullFileTool>);
static_assert(qlix_tool_runtime::ToolExecute<PushFileTool>);
static_assert(qlix_tool_runtime::ToolExecute<ListDeviceFilesTool>);
static_assert(qlix_tool_runtime::ToolExecute<DeleteDeviceFileTool>);
static_assert(qlix_tool_runtime::ToolExecute<CreateDeviceDirectoryTool>);

struct PullFileRequest {
  std::string remote_path;
  std::string local_path;
  std::optional<std::string> device_id;
  static const fields::Record<PullFileRequest>& fields();
  PullFileTool into_tool() && {
    return PullFileTool{std::move(remote_path), std::move(local_path), std::move(device_id)};
  }
};
using PullFileArgs = PullFileRequest;

struct PushFileRequest {
  std::string local_path;
  std::string remote_path;
  std::optional<std::string> device_id;
  static const fields::Record<PushFileRequest>& fields();
  PushFileTool into_tool() && {
    return PushFileTool{std::move(local_path), std::move(remote_path), std::move(device_id)};
  }
};
using PushFileArgs = PushFileRequest;

struct ListDeviceFilesRequest {
  std::string path;
  std::optional<bool> show_hidden;
  std::optional<std::string> device_id;
  static const fields::Record<ListDeviceFilesRequest>& fields();
  ListDeviceFilesTool into_tool() && { return ListDeviceFilesTool{std::move(path), std::move(device_id), show_hidden}; }
};

struct DeleteDeviceFileRequest {
  std::string path;
  std::optional<bool> recursive;
  std::optional<std::string> device_id;
  static const fields::Record<DeleteDeviceFileRequest>& fields();
  DeleteDeviceFileTool into_tool() && { return DeleteDeviceFileTool{std::move(path), std::move(device_id), recursive}; }
};

struct CreateDeviceDirectoryRequest {
  std::string path;
  std::optional<bool> parents;
  std::optional<std::string> device_id;
  static const fields::Record<CreateDeviceDirectoryRequest>& fields();
  CreateDeviceDirectoryTool into_tool() && {
    return CreateDeviceDirectoryTool{std::move(path), std::move(device_id), parents};
  }
};

}  // namespace qlix_lib::tools::files
