#include "commands/files/files.h"

#include <cstdio>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/options.h"
#include "utils/json.h"

namespace qlix_lib::commands::files {

namespace {

using core::files::FileInfo;
using core::files::FileOperations;
using core::files::FilesError;
using Kind = FilesCommand::Kind;

struct SubcommandRow {
  Kind kind;
  const char* name;
  const char* about;
};

constexpr SubcommandRow kSubcommands[] = {
    {Kind::Ls, "ls", "List files and directories on the device"},
    {Kind::Pull, "pull", "Download a file from the device"},
    {Kind::Push, "push", "Upload a file to the device"},
    {Kind::Rm, "rm", "Delete a file or directory on the device"},
    {Kind::Mkdir, "mkdir", "Create a directory on the device"},
};

// A file operation's failure under the subcommand's context.
Error failed(const char* context, const FilesError& e) { return Error(context, Error(e.message())); }

std::string size_text(const std::optional<std::uint64_t>& size) { return size ? format_size(*size) : "unknown"; }

std::string display_name(const FileInfo& f) { return f.is_directory ? f.name + "/" : f.name; }

}  // namespace

void declare(CLI::App& files_cmd) {
  for (const SubcommandRow& row : kSubcommands) {
    CLI::App* sub = files_cmd.add_subcommand(row.name, row.about);
    switch (row.kind) {
      case Kind::Ls:
        sub->add_option("path", "Path on the device to list (default: /sdcard/)")
            ->type_name("PATH")
            ->default_str("/sdcard/");
        add_switch(*sub, "-a,--all", "Show hidden files (starting with .)");
        break;
      case Kind::Pull:
        sub->add_option("remote_path", "Path to the file on the device")->type_name("REMOTE_PATH")->required();
        sub->add_option("local_path", "Local path to save the file (default: current directory)")
            ->type_name("LOCAL_PATH")
            ->default_str(".");
        break;
      case Kind::Push:
        sub->add_option("local_path", "Path to the local file to upload")->type_name("LOCAL_PATH")->required();
        sub->add_option("remote_path", "Path on the device to save the file")->type_name("REMOTE_PATH")->required();
        break;
      case Kind::Rm:
        sub->add_option("path", "Path to the file or directory on the device")->type_name("PATH")->required();
        add_switch(*sub, "-r,--recursive", "Recursively delete directories");
        break;
      case Kind::Mkdir:
        sub->add_option("path", "Path of the directory to create")->type_name("PATH")->required();
        add_switch(*sub, "-p,--parents", "Create parent directories as needed (default: true)");
        break;
    }
  }
}

Expected<FilesCommand, Error> from_matches(const CLI::App& files_cmd) {
  for (const CLI::App* sub : files_cmd.get_subcommands()) {
    for (const SubcommandRow& row : kSubcommands) {
      if (sub->get_name() != row.name) continue;
      FilesCommand cmd;
      cmd.kind = row.kind;
      if (auto p = text_of(*sub, "path")) cmd.path = *p;
      if (auto p = text_of(*sub, "remote_path")) cmd.remote_path = *p;
      if (auto p = text_of(*sub, "local_path")) cmd.local_path = *p;
      cmd.all = flag(*sub, "--all");
      cmd.recursive = flag(*sub, "--recursive");
      cmd.parents = true;
      return cmd;
    }
  }
  return unexpected(Error("a subcommand is required"));
}

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  const char* unit = nullptr;
  double value = 0;
  if (bytes >= kGb) {
    value = static_cast<double>(bytes) / static_cast<double>(kGb);
    unit = "GB";
  } else if (bytes >= kMb) {
    value = static_cast<double>(bytes) / static_cast<double>(kMb);
    unit = "MB";
  } else if (bytes >= kKb) {
    value = static_cast<double>(bytes) / static_cast<double>(kKb);
    unit = "KB";
  } else {
    return std::to_string(bytes) + " B";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  return buf;
}

std::string format_file_table(const std::vector<FileInfo>& entries) {
  auto line = [](std::string perms, std::string size, const std::string& name) {
    if (perms.size() < 10) perms.resize(10, ' ');
    if (size.size() < 12) size.insert(0, 12 - size.size(), ' ');
    return perms + " " + size + " " + name + "\n";
  };
  std::string out = line("Permissions", "Size", "Name");
  out += std::string(50, '-') + "\n";
  for (const FileInfo& f : entries) out += line(f.permissions, f.size ? format_size(*f.size) : "-", display_name(f));
  out += "\n" + std::to_string(entries.size()) + " items\n";
  return out;
}

Expected<void, Error> handle_files_command(const FilesCommand& command, const std::optional<std::string>& device,
                                           OutputFormat format, std::ostream& out) {
  if (command.kind == Kind::Push) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(command.local_path, ec)) || ec) {
      return unexpected(Error("Local file not found: " + command.local_path));
    }
  }
  auto made = FileOperations::make();
  if (!made) return unexpected(Error(made.error().message()));
  FileOperations& ops = *made;
  ops.with_device(device);

  switch (command.kind) {
    case Kind::Ls: {
      auto entries = ops.list_files(command.path, command.all);
      if (!entries) return unexpected(failed("Failed to list files", entries.error()));
      if (format == OutputFormat::Json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const FileInfo& f : *entries) array.push_back(f.to_json());
        out << utils::to_pretty(array) << "\n";
      } else if (entries->empty()) {
        out << "No files found in " << command.path << "\n";
      } else if (format == OutputFormat::Plain) {
        for (const FileInfo& f : *entries) out << display_name(f) << "\n";
      } else {
        out << format_file_table(*entries);
      }
      return {};
    }
    case Kind::Pull: {
      out << "Pulling " << command.remote_path << " to " << command.local_path << "..." << std::endl;
      auto pulled = ops.pull_file(command.remote_path, command.local_path);
      if (!pulled) return unexpected(failed("Failed to pull file", pulled.error()));
      out << "Downloaded: " << pulled->local_path << " (" << size_text(pulled->size) << ")\n";
      return {};
    }
    case Kind::Push: {
      out << "Pushing " << command.local_path << " to " << command.remote_path << "..." << std::endl;
      auto pushed = ops.push_file(command.local_path, command.remote_path);
      if (!pushed) return unexpected(failed("Failed to push file", pushed.error()));
      out << "Uploaded: " << pushed->remote_path << " (" << size_text(pushed->size) << ")\n";
      return {};
    }
    case Kind::Rm: {
      auto deleted = ops.delete_file(command.path, command.recursive);
      if (!deleted) return unexpected(failed("Failed to delete file", deleted.error()));
      out << *deleted << "\n";
      return {};
    }
    case Kind::Mkdir: {
      auto created = ops.create_directory(command.path, command.parents);
      if (!created) return unexpected(failed("Failed to create directory", created.error()));
      out << *created << "\n";
      return {};
    }
  }
  return {};
}

Expected<void, Error> handle_files_command(const FilesCommand& command, const std::optional<std::string>& device,
                                           OutputFormat format) {
  return handle_files_command(command, device, format, std::cout);
}

}  // namespace qlix_lib::commands::files
