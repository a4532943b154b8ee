// `device health-check`.
#include <ostream>

#include "commands/device/device.h"
#include "core/health.h"

namespace qlix_lib::commands::device {

// Only making the operations can end this early with an error. The check itself returns a plain
// result, so problems it finds are part of the printed report and are read from its exit status
// afterwards.
Expected<void, Error> run_health_check(core::Context& context) {
  const std::optional<std::string>& device = context.device();
  auto made = core::health::HealthOperations::make(context);
  if (!made) return unexpected(Error(made.error().message()));
  // The command's device replaces the stored default, also when absent.
  const auto& ops = made->with_default_device(device);
  const core::health::HealthCheckResult result = ops.run_health_check(device);
  if (context.format() == OutputFormat::Json) {
    context.out() << result.to_json().dump(2) << "\n";
  } else {
    core::health::print_health_check(result, context.out());
  }
  context.out() << std::flush;
  // The report is already out, so the error is marked as reported and only carries the message and
  // status on.
  if (result.exit_status() != 0) return unexpected(Error::reported(result.message, result.exit_status()));
  return {};
}

}  // namespace qlix_lib::commands::device
