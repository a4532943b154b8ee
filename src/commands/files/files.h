// The `files` command group: lists device directories, copies files between
// this computer and the headset, deletes device paths and creates device
// directories.
//
// Every subcommand runs the file operations (core/files.h), which start the
// adb executable per step; without --device adb chooses the headset (the
// stored default device is not used here). All output goes to the run's
// output stream; the output format matters only to `ls`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::files {

using utils::output::OutputFormat;

// One parsed `files` subcommand.
struct FilesCommand {
  enum class Kind { Ls, Pull, Push, Rm, Mkdir };
  Kind kind = Kind::Ls;
  std::string path = "/sdcard/";  // ls, rm, mkdir
  bool all = false;               // ls
  std::string remote_path;        // pull, push
  std::string local_path = ".";   // pull, push
  bool recursive = false;         // rm
  bool parents = true;            // mkdir: always true

  bool operator==(const FilesCommand&) const = default;
};

void declare(CLI::App& files_cmd);
[[nodiscard]] Expected<FilesCommand, Error> from_matches(const CLI::App& files_cmd);

// "1023 B", "1.5 KB", "1.0 MB", "2.0 GB": one decimal, rounded half to even.
std::string format_size(std::uint64_t bytes);

// The `ls` table: header, 50 hyphens, one line per entry (permissions
// padded to 10, size right-aligned in 12, name with "/" for a directory),
// an empty line and "{} items".
std::string format_file_table(const std::vector<core::files::FileInfo>& entries);

// Runs on the context's device, printing to its output stream in its
// output format.
[[nodiscard]] Expected<void, Error> handle_files_command(const FilesCommand& command, core::Context& context);

}  // namespace qlix_lib::commands::files
