// `files ls`: a device directory as a table, JSON or one name a line.
#include <cstdio>
#include <ostream>

#include "commands/files/shared.h"
#include "commands/printer.h"

namespace qlix_lib::commands::files {
namespace {

std::string display_name(const core::files::FileInfo& f) { return f.is_directory ? f.name + "/" : f.name; }

}  // namespace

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

std::string format_file_table(const std::vector<core::files::FileInfo>& entries) {
  // Permissions padded to 10 characters, the size right-aligned in 12, the name as it is.
  static const utils::output::FixedLayout layout{{{10}, {12, true}, {}}, {50}};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (const core::files::FileInfo& f : entries) {
    rows.push_back({f.permissions, f.size ? format_size(*f.size) : "-", display_name(f)});
  }
  return utils::output::render_fixed_table(layout, {"Permissions", "Size", "Name"}, rows) + "\n" +
         std::to_string(entries.size()) + " items\n";
}

Expected<void, Error> run_ls(const FilesCommand& command, core::Context& context) {
  auto ops = operations(context);
  if (!ops) return unexpected(ops.error());
  // A path given with a trailing "/" is the folder a link leads to (the
  // default, /sdcard/, is such a link on a headset), as the device's ls reads it.
  auto entries = ops->list_files(command.path, command.all, /*keep_trailing_slash=*/true);
  if (!entries) return unexpected(failed("Failed to list files", entries.error()));
  const OutputFormat format = context.format();
  std::ostream& out = context.out();
  if (entries->empty() && format != OutputFormat::Json) {
    out << "No files found in " << command.path << "\n";
    return {};
  }
  print_list(out, format, *entries, format_file_table, display_name);
  return {};
}

}  // namespace qlix_lib::commands::files
