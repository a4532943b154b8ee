#include "adb/protocol/scratch.h"

#include "utils/text.h"

namespace qlix_lib::adb::protocol {

ScratchFolder ScratchFolder::fresh() {
  return ScratchFolder(std::string(kScratchParent) + "/qlix-" + utils::random_hex(32));
}

std::string ScratchFolder::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ScratchFolder::make_command() const { return "mkdir " + utils::shell_quote(path_); }

std::string ScratchFolder::remove_command() const { return "rm -rf " + utils::shell_quote(path_); }

std::string pm_install_line(const std::vector<std::string>& options, std::string_view remote) {
  std::string line = "pm install";
  for (const std::string& o : options) line += " " + utils::shell_quote(o);
  return line + " " + utils::shell_quote(remote);
}

}  // namespace qlix_lib::adb::protocol
