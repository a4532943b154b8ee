#include "commands/options.h"

namespace qlix_lib::commands {

CLI::Option* add_switch(CLI::App& sub, const std::string& names, const std::string& help) {
  // A const description picks the overload that takes no result variable.
  return sub.add_flag(names, help);
}

CLI::Option* add_switch(CLI::App& sub, const std::string& names, bool& field, const std::string& help) {
  return add_switch(sub, names, help)->each([&field](const std::string&) { field = true; });
}

}  // namespace qlix_lib::commands
