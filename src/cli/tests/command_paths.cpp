// Prints every leaf command of the complete command tree, hidden ones
// included, one line each ("device configure-testing setup"), for the
// tests that must cover each command: a command added to the tree appears
// here without anyone listing it.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/cli.h"

namespace {

void walk(const CLI::App& app, const std::string& path) {
  bool leaf = true;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    // Nameless subcommands are option groups; `help` is the parser's own.
    if (sub->get_name().empty() || sub->get_name() == "help") continue;
    leaf = false;
    walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name());
  }
  if (leaf && !path.empty()) std::cout << path << "\n";
}

}  // namespace

int main() {
  walk(*qlix_lib::cli::Cli::command_tree(), "");
  return 0;
}
