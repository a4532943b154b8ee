#include "cli/visible.h"

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qlix_lib::cli {
namespace {

// The positional name, also for hidden positionals (whose get_name() is empty).
// An option that has both a long and a positional name keeps the latter
// only while it is visible (CLI11 reports no other way to reach it).
std::string positional_name(const CLI::Option& opt) {
  if (opt.get_lnames().empty()) return opt.get_single_name();
  return opt.get_name(true, false);
}

// "-d,--device" / "commands": the names of an option in CLI11's own syntax.
std::string copy_names(const CLI::Option& opt) {
  std::string names;
  auto add = [&names](const std::string& name) {
    if (!names.empty()) names += ',';
    names += name;
  };
  for (const std::string& s : opt.get_snames()) add("-" + s);
  for (const std::string& l : opt.get_lnames()) add("--" + l);
  if (opt.get_positional()) {
    std::string pname = positional_name(opt);
    if (!pname.empty()) add(pname);
  }
  return names;
}

// The version text of a version flag: its callback reports it by throwing.
std::string version_text(const CLI::Option& version) {
  CLI::callback_t callback = version.get_callback();
  if (!callback) return {};
  try {
    callback(CLI::results_t{"true"});
  } catch (const CLI::CallForVersion& e) {
    return e.what();
  } catch (const std::exception&) {
  }
  return {};
}

void copy_option(const CLI::Option& src, CLI::App& dest) {
  const std::string names = copy_names(src);
  if (names.empty()) return;
  CLI::Option* opt = nullptr;
  if (src.get_items_expected_max() == 0) {
    // Flags and counters: no value, however often given.
    opt = dest.add_flag(names);
    opt->multi_option_policy(src.get_multi_option_policy());
  } else {
    opt = dest.add_option(names);
    opt->type_size(src.get_type_size_min(), src.get_type_size_max());
    opt->multi_option_policy(src.get_multi_option_policy());
    opt->expected(src.get_expected_min(), src.get_expected_max());
  }
  opt->description(src.get_description());
  opt->group(src.get_group());
  opt->type_name(src.get_type_name());
  opt->required(src.get_required());
  opt->default_str(src.get_default_str());
  if (!src.get_envname().empty()) opt->envname(src.get_envname());
}

// One of the parser's own flags of `app` (an option group carries copies of
// its parent's help flags).
bool is_parser_flag(const CLI::App& app, const CLI::Option* opt) {
  return opt == app.get_help_ptr() || opt == app.get_help_all_ptr() || opt == app.get_version_ptr();
}

// The options of `app` in declaration order, followed by those of its
// nameless option groups; the help, help-all and version flags are left out.
void collect_options(const CLI::App& app, const CLI::App& owner, std::vector<const CLI::Option*>& out) {
  for (const CLI::Option* opt : app.get_options()) {
    if (is_parser_flag(owner, opt) || is_parser_flag(app, opt)) continue;
    out.push_back(opt);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty()) collect_options(*sub, owner, out);
  }
}

bool is_hidden(const CLI::App& app) { return app.get_group().empty(); }

}  // namespace

std::unique_ptr<CLI::App> build_visible_command(const CLI::App& source) {
  auto result = std::make_unique<CLI::App>(source.get_description(), source.get_name());

  // The constructor adds a default help flag; mirror the source's instead.
  if (const CLI::Option* help = source.get_help_ptr()) {
    result->set_help_flag(copy_names(*help), help->get_description());
  } else {
    result->set_help_flag();
  }
  if (const CLI::Option* help_all = source.get_help_all_ptr()) {
    result->set_help_all_flag(copy_names(*help_all), help_all->get_description());
  }

  std::vector<const CLI::Option*> options;
  collect_options(source, source, options);
  for (const CLI::Option* opt : options) copy_option(*opt, *result);

  if (const CLI::Option* version = source.get_version_ptr()) {
    result->set_version_flag(copy_names(*version), version_text(*version), version->get_description());
  }

  result->require_subcommand(source.get_require_subcommand_min(), source.get_require_subcommand_max());

  for (const CLI::App* sub : source.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty() || is_hidden(*sub)) continue;
    result->add_subcommand(std::shared_ptr<CLI::App>(build_visible_command(*sub)));
  }
  return result;
}

}  // namespace qlix_lib::cli
