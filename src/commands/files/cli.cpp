// The grammar of the `files` group and the dispatch of its subcommands.
#include <CLI/CLI.hpp>

#include "commands/files/shared.h"
#include "commands/options.h"

namespace qlix_lib::commands::files {

using Kind = FilesCommand::Kind;

Error failed(const char* context, const core::files::FilesError& e) { return Error(context, Error(e.message())); }

std::string size_text(const std::optional<std::uint64_t>& size) { return size ? format_size(*size) : "unknown"; }

namespace {

// The record a subcommand of `kind` starts from.
FilesCommand command_of(Kind kind) {
  FilesCommand command;
  command.kind = kind;
  return command;
}

void declare_ls(CLI::App& files_cmd) {
  auto& sub = add_record_command(files_cmd, "ls", "List files and directories on the device", command_of(Kind::Ls));
  sub.add_option("path", sub.record.path, "Path on the device to list (default: /sdcard/)")
      ->type_name("PATH")
      ->default_str("/sdcard/");
  add_switch(sub, "-a,--all", sub.record.all, "Show hidden files (starting with .)");
}

void declare_pull(CLI::App& files_cmd) {
  auto& sub = add_record_command(files_cmd, "pull", "Download a file from the device", command_of(Kind::Pull));
  sub.add_option("remote_path", sub.record.remote_path, "Path to the file on the device")
      ->type_name("REMOTE_PATH")
      ->required();
  sub.add_option("local_path", sub.record.local_path, "Local path to save the file (default: current directory)")
      ->type_name("LOCAL_PATH")
      ->default_str(".");
}

void declare_push(CLI::App& files_cmd) {
  auto& sub = add_record_command(files_cmd, "push", "Upload a file to the device", command_of(Kind::Push));
  sub.add_option("local_path", sub.record.local_path, "Path to the local file to upload")
      ->type_name("LOCAL_PATH")
      ->required();
  sub.add_option("remote_path", sub.record.remote_path, "Path on the device to save the file")
      ->type_name("REMOTE_PATH")
      ->required();
}

void declare_rm(CLI::App& files_cmd) {
  auto& sub = add_record_command(files_cmd, "rm", "Delete a file or directory on the device", command_of(Kind::Rm));
  sub.add_option("path", sub.record.path, "Path to the file or directory on the device")->type_name("PATH")->required();
  add_switch(sub, "-r,--recursive", sub.record.recursive, "Recursively delete directories");
}

void declare_mkdir(CLI::App& files_cmd) {
  auto& sub = add_record_command(files_cmd, "mkdir", "Create a directory on the device", command_of(Kind::Mkdir));
  sub.add_option("path", sub.record.path, "Path of the directory to create")->type_name("PATH")->required();
  // Parents are always created: the switch is accepted and changes nothing.
  add_switch(sub, "-p,--parents", "Create parent directories as needed (default: true)");
}

}  // namespace

void declare(CLI::App& files_cmd) {
  declare_ls(files_cmd);
  declare_pull(files_cmd);
  declare_push(files_cmd);
  declare_rm(files_cmd);
  declare_mkdir(files_cmd);
}

Expected<FilesCommand, Error> from_matches(const CLI::App& files_cmd) {
  const FilesCommand* chosen = chosen_record<FilesCommand>(files_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  return *chosen;
}

Expected<FileOperations, Error> operations(core::Context& context) {
  auto made = FileOperations::make(context);
  if (!made) return unexpected(Error(made.error().message()));
  made->with_device(context.device()).with_stop_token(context.stop_token());
  return std::move(*made);
}

Expected<void, Error> handle_files_command(const FilesCommand& command, core::Context& context) {
  switch (command.kind) {
    case Kind::Ls: return run_ls(command, context);
    case Kind::Pull: return run_pull(command, context);
    case Kind::Push:
      if (auto present = check_push_source(command); !present) return present;
      return run_push(command, context);
    case Kind::Rm: return run_rm(command, context);
    case Kind::Mkdir: return run_mkdir(command, context);
  }
  return {};
}

}  // namespace qlix_lib::commands::files
