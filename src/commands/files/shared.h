// Helpers of the `files` group only: each subcommand's runner, one file per
// subcommand (their grammar is in cli.cpp).
#pragma once

#include "commands/files/files.h"

namespace qlix_lib::commands::files {

using core::files::FileOperations;

// Each runner works on the context's device, ends its adb child when the
// context's stop is requested and prints to the context's output (`ls` in
// its output format).
[[nodiscard]] Expected<void, Error> run_ls(const FilesCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_pull(const FilesCommand& command, core::Context& context);
// Fails when the local file is not there, before any device is asked.
[[nodiscard]] Expected<void, Error> check_push_source(const FilesCommand& command);
[[nodiscard]] Expected<void, Error> run_push(const FilesCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_rm(const FilesCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_mkdir(const FilesCommand& command, core::Context& context);

// The file operations of the context: its adb, device and stop token.
[[nodiscard]] Expected<FileOperations, Error> operations(core::Context& context);

// A file operation's failure under the subcommand's context.
Error failed(const char* context, const core::files::FilesError& e);

// "1.5 KB", or "unknown" when the size was not reported.
std::string size_text(const std::optional<std::uint64_t>& size);

}  // namespace qlix_lib::commands::files
