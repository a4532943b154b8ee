// Declaring and reading the options of a command's subcommands, shared by
// the command groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

namespace qlix_lib::commands {

// One subcommand of a group, declared on its own: a tree built for a
// command line that reaches only this subcommand declares no other.
struct SubcommandDeclaration {
  std::string_view name;
  void (*declare)(CLI::App& group);
};

// Adds a switch (an option without a value) with its help text.
CLI::Option* add_switch(CLI::App& sub, const std::string& names, const std::string& help);

// Adds a switch that sets `field` when it is given (with any value).
CLI::Option* add_switch(CLI::App& sub, const std::string& names, bool& field, const std::string& help);

// Accepts a logcat priority (a letter or a word, any case: V, D, I, W, E,
// F, S); anything else is a usage error naming the value, so a mistyped
// level never shows every line.
CLI::Validator log_level_check();

// Accepts logcat filter expressions (TAG or TAG:PRIORITY, separated by
// white space); a piece whose priority is none of the above is a usage
// error naming it, so a mistyped filter never silences the log.
CLI::Validator log_filter_check();

// Stores each value given to `opt` in `field` (a string, a path, or an
// optional one), leaving the option as declared: its help does not change.
template <typename T>
CLI::Option* bind_text(CLI::Option* opt, T& field) {
  return opt->each([&field](const std::string& value) { field = value; });
}

// A subcommand that fills a record of its own as it is parsed: its options
// are bound to the record's fields, so nothing is read back by name and a
// misspelt name cannot read as absent. Each parse starts from the record
// the subcommand was declared with.
template <typename T>
class RecordCommand final : public CLI::App {
 public:
  RecordCommand(std::string about, std::string name, CLI::App* parent, T initial)
      : CLI::App(std::move(about), std::move(name), parent), record(initial), initial_(std::move(initial)) {
    preparse_callback([this](std::size_t) { record = initial_; });
  }

  T record;

 private:
  T initial_;
};

// Adds subcommand `name` to `parent`, filling a record that starts as `initial`.
template <typename T>
RecordCommand<T>& add_record_command(CLI::App& parent, std::string name, std::string about, T initial = {}) {
  auto sub = std::make_shared<RecordCommand<T>>(std::move(about), std::move(name), &parent, std::move(initial));
  RecordCommand<T>& added = *sub;
  parent.add_subcommand(std::move(sub));
  return added;
}

// The record of the deepest subcommand chosen under `group` that fills a T
// ("capture video start" fills one where "video" fills none; "unity editors"
// fills one of its own, and "unity editors list" a more precise one).
template <typename T>
const T* chosen_record(const CLI::App& group) {
  for (const CLI::App* sub : group.get_subcommands()) {
    if (const T* deeper = chosen_record<T>(*sub)) return deeper;
    if (const auto* bound = dynamic_cast<const RecordCommand<T>*>(sub)) return &bound->record;
  }
  return nullptr;
}

}  // namespace qlix_lib::commands
