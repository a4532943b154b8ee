// `app foreground`: the package (and activity) in the foreground.
#include <ostream>

#include "commands/app/shared.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_foreground(core::Context& context) {
  auto ops = direct_operations(context);
  if (!ops) return unexpected(ops.error());
  auto found = ops->get_foreground_app(context.device());
  if (!found) return unexpected(Error(found.error().message()));
  const core::app::ForegroundAppResult& result = *found;
  std::ostream& out = context.out();
  if (context.format() == OutputFormat::Json) {
    print_json(out, result.to_json());
  } else if (!result.package) {
    out << result.message << "\n";
  } else if (result.activity) {
    out << *result.package << "/" << *result.activity << "\n";
  } else {
    out << *result.package << "\n";
  }
  return {};
}

}  // namespace qlix_lib::commands::app
