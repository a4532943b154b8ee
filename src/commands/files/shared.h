// Helpers of the `files` group only: each subcommand's runner, one file per
// subcommand (their grammar is in cli.cpp).
#pragma once

#include <iosfwd>

#include "commands/files/files.h"

namespace qlix_lib::commands::files {

using core::files::FileOperations;

[[nodiscard]] Expected<void, Error> run_ls(const FilesCommand& command, FileOperations& ops, OutputFormat format,
                                           std::ostream& out);
[[nodiscard]] Expected<void, Error> run_pull(const FilesCommand& command, FileOperations& ops, std::ostream& out);
// Fails when the local file is not there, before any device is asked.
[[nodiscard]] Expected<void, Error> check_push_source(const FilesCommand& command);
[[nodiscard]] Expected<void, Error> run_push(const FilesCommand& command, FileOperations& ops, std::ostream& out);
[[nodiscard]] Expected<void, Error> run_rm(const FilesCommand& command, FileOperations& ops, std::ostream& out);
[[nodiscard]] Expected<void, Error> run_mkdir(const FilesCommand& command, FileOperations& ops, std::ostream& out);

// A file operation's failure under the subcommand's context.
Error failed(const char* context, const core::files::FilesError& e);

// "1.5 KB", or "unknown" when the size was not reported.
std::string size_text(const std::optional<std::uint64_t>& size);

}  // namespace qlix_lib::commands::files
