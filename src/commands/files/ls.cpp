// `files ls`: a device directory as a table, JSON or one name a line.
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "commands/files/shared.h"
#include "utils/json.h"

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
  auto line = [](std::string perms, std::string size, const std::string& name) {
    if (perms.size() < 10) perms.resize(10, ' ');
    if (size.size() < 12) size.insert(0, 12 - size.size(), ' ');
    return perms + " " + size + " " + name + "\n";
  };
  std::string out = line("Permissions", "Size", "Name");
  out += std::string(50, '-') + "\n";
  for (const core::files::FileInfo& f : entries) {
    out += line(f.permissions, f.size ? format_size(*f.size) : "-", display_name(f));
  }
  out += "\n" + std::to_string(entries.size()) + " items\n";
  return out;
}

Expected<void, Error> run_ls(const FilesCommand& command, FileOperations& ops, OutputFormat format, std::ostream& out) {
  auto entries = ops.list_files(command.path, command.all);
  if (!entries) return unexpected(failed("Failed to list files", entries.error()));
  if (format == OutputFormat::Json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const core::files::FileInfo& f : *entries) array.push_back(f.to_json());
    out << utils::to_pretty(array) << "\n";
  } else if (entries->empty()) {
    out << "No files found in " << command.path << "\n";
  } else if (format == OutputFormat::Plain) {
    for (const core::files::FileInfo& f : *entries) out << display_name(f) << "\n";
  } else {
    out << format_file_table(*entries);
  }
  return {};
}

}  // namespace qlix_lib::commands::files
