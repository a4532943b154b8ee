#include "commands/options.h"

namespace qlix_lib::commands {

CLI::Option* add_switch(CLI::App& sub, const std::string& names, const std::string& help) {
  // A const description picks the overload that takes no result variable.
  return sub.add_flag(names, help);
}

CLI::Option* add_switch(CLI::App& sub, const std::string& names, bool& field, const std::string& help) {
  return add_switch(sub, names, help)->each([&field](const std::string&) { field = true; });
}

std::optional<std::string> text_of(const CLI::App& sub, const char* name) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return o->as<std::string>();
}

bool flag(const CLI::App& sub, const char* name) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  return o != nullptr && o->count() > 0;
}

}  // namespace qlix_lib::commands
