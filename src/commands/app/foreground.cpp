// `app foreground`: the package (and activity) in the foreground.
#include <ostream>

#include "commands/app/shared.h"

namespace qlix_lib::commands::app {

Expected<void, Error> run_foreground(const Device& device, OutputFormat format, const AppIo& io) {
  auto ops = direct_operations(io.context, device);
  if (!ops) return unexpected(ops.error());
  const core::app::ForegroundAppResult result = ops->get_foreground_app(device);
  if (format == OutputFormat::Json) {
    print_json(io.out, result.to_json());
  } else if (!result.package) {
    io.out << result.message << "\n";
  } else if (result.activity) {
    io.out << *result.package << "/" << *result.activity << "\n";
  } else {
    io.out << *result.package << "\n";
  }
  return {};
}

}  // namespace qlix_lib::commands::app
