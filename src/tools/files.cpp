#include "tools/files.h"

#include "core/tool_errors.h"
#include "utils/log.h"

namespace qlix_lib::tools::files {

namespace ops = qlix_lib::core::files;
using qlix_tool_runtime::ToolError;
using qlix_tool_runtime::ToolResult;

namespace {

constexpr const char* kDeviceHelp = "Device ID (optional if only one device connected)";
constexpr const char* kRecordHelp = "Generated MCP request struct for this tool.";

// In the agent server this is its "qlix_lib::tools::files" logger.
std::shared_ptr<spdlog::logger> logger() { return log::logger("tools::files"); }

nlohmann::ordered_json optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The operations for one call, bound to the request's device only.
ToolResult<ops::FileOperations> operations(qlix_tool_runtime::ToolContext& ctx,
                                           const std::optional<std::string>& device_id) {
  auto made = ops::FileOperations::make(core::context_of(ctx));
  if (!made) return tl::unexpected(core::from_files_error(made.error()));
  made->with_device(device_id);
  return std::move(*made);
}

}  // namespace

std::optional<ToolError> refuse_option_like(const std::string& what, const std::string& value) {
  if (!value.empty() && value.front() == '-') {
    return ToolError::make(ToolError::Kind::InvalidArgument, what + " cannot begin with '-': " + value);
  }
  return std::nullopt;
}

nlohmann::ordered_json TransferResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["success"] = success;
  j["bytes_transferred"] = optional_u64(bytes_transferred);
  j["source"] = source;
  j["destination"] = destination;
  return j;
}

nlohmann::ordered_json ListDeviceFilesOutput::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) list.push_back(f.to_json());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["files"] = std::move(list);
  return j;
}

nlohmann::ordered_json PathActionOutput::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["success"] = success;
  j["path"] = path;
  j["message"] = message;
  return j;
}

ToolResult<TransferResult> PullFileTool::execute(qlix_tool_runtime::ToolContext& ctx) {
  if (auto refused = refuse_option_like("remote_path", remote_path)) return tl::unexpected(*refused);
  logger()->info("Pulling file from {} to {}", remote_path, local_path);
  auto op = operations(ctx, device_id);
  if (!op) return tl::unexpected(op.error());
  auto pulled = op->pull_file(remote_path, local_path);
  if (!pulled) return tl::unexpected(core::from_files_error(pulled.error()));
  return TransferResult{true, pulled->size, remote_path, pulled->local_path};
}

ToolResult<TransferResult> PushFileTool::execute(qlix_tool_runtime::ToolContext& ctx) {
  if (auto refused = refuse_option_like("remote_path", remote_path)) return tl::unexpected(*refused);
  logger()->info("Pushing file from {} to {}", local_path, remote_path);
  auto op = operations(ctx, device_id);
  if (!op) return tl::unexpected(op.error());
  auto pushed = op->push_file(local_path, remote_path);
  if (!pushed) return tl::unexpected(core::from_files_error(pushed.error()));
  return TransferResult{true, pushed->size, local_path, pushed->remote_path};
}

ToolResult<ListDeviceFilesOutput> ListDeviceFilesTool::execute(qlix_tool_runtime::ToolContext& ctx) {
  if (auto refused = refuse_option_like("path", path)) return tl::unexpected(*refused);
  auto op = operations(ctx, device_id);
  if (!op) return tl::unexpected(op.error());
  auto listed = op->list_files(path, show_hidden.value_or(false), /*keep_trailing_slash=*/true);
  if (!listed) return tl::unexpected(core::from_files_error(listed.error()));
  return ListDeviceFilesOutput{std::move(*listed)};
}

ToolResult<DeleteFileOutput> DeleteDeviceFileTool::execute(qlix_tool_runtime::ToolContext& ctx) {
  if (auto refused = refuse_option_like("path", path)) return tl::unexpected(*refused);
  auto op = operations(ctx, device_id);
  if (!op) return tl::unexpected(op.error());
  auto deleted = op->delete_file(path, recursive.value_or(false));
  if (!deleted) return tl::unexpected(core::from_files_error(deleted.error()));
  return DeleteFileOutput{true, path, "Successfully deleted " + path};
}

ToolResult<CreateDirectoryOutput> CreateDeviceDirectoryTool::execute(qlix_tool_runtime::ToolContext& ctx) {
  if (auto refused = refuse_option_like("path", path)) return tl::unexpected(*refused);
  auto op = operations(ctx, device_id);
  if (!op) return tl::unexpected(op.error());
  auto made = op->create_directory(path, parents.value_or(true));
  if (!made) return tl::unexpected(core::from_files_error(made.error()));
  return CreateDirectoryOutput{true, path, "Successfully created directory " + path};
}

const fields::Record<PullFileRequest>& PullFileRequest::fields() {
  using R = PullFileRequest;
  static const fields::Record<R> t{
      "PullFileRequest",
      kRecordHelp,
      {fields::required(&R::remote_path, "remote_path", "Path to the file on the device to download"),
       fields::required(&R::local_path, "local_path",
                        "Local path to save the file to. If a directory, uses the remote filename."),
       fields::optional(&R::device_id, "device_id", kDeviceHelp)}};
  return t;
}

const fields::Record<PushFileRequest>& PushFileRequest::fields() {
  using R = PushFileRequest;
  static const fields::Record<R> t{
      "PushFileRequest",
      kRecordHelp,
      {fields::required(&R::local_path, "local_path", "Path to the local file to upload"),
       fields::required(&R::remote_path, "remote_path", "Path on the device to save the file to"),
       fields::optional(&R::device_id, "device_id", kDeviceHelp)}};
  return t;
}

const fields::Record<ListDeviceFilesRequest>& ListDeviceFilesRequest::fields() {
  using R = ListDeviceFilesRequest;
  static const fields::Record<R> t{
      "ListDeviceFilesRequest",
      kRecordHelp,
      {fields::required(&R::path, "path", "Path on the device to list files from (e.g., /sdcard/)"),
       fields::optional(&R::show_hidden, "show_hidden", "Show hidden files (starting with .)"),
       fields::optional(&R::device_id, "device_id", kDeviceHelp)}};
  return t;
}

const fields::Record<DeleteDeviceFileRequest>& DeleteDeviceFileRequest::fields() {
  using R = DeleteDeviceFileRequest;
  static const fields::Record<R> t{
      "DeleteDeviceFileRequest",
      kRecordHelp,
      {fields::required(&R::path, "path", "Path to the file or directory on the device to delete"),
       fields::optional(&R::recursive, "recursive", "Recursively delete directories"),
       fields::optional(&R::device_id, "device_id", kDeviceHelp)}};
  return t;
}

const fields::Record<CreateDeviceDirectoryRequest>& CreateDeviceDirectoryRequest::fields() {
  using R = CreateDeviceDirectoryRequest;
  static const fields::Record<R> t{
      "CreateDeviceDirectoryRequest",
      kRecordHelp,
      {fields::required(&R::path, "path", "Path of the directory to create on the device"),
       fields::optional(&R::parents, "parents", "Create parent directories as needed (default: true)"),
       fields::optional(&R::device_id, "device_id", kDeviceHelp)}};
  return t;
}

}  // namespace qlix_lib::tools::files
