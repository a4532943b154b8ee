// `device configure-testing setup|restore`.
#include <ostream>

#include "commands/device/device.h"
#include "core/testing.h"

namespace qlix_lib::commands::device {

// The report is printed before its exit status is looked at, so a setup or restore that went wrong
// still shows what it did.
Expected<void, Error> run_configure_testing(ConfigureTestingCommand mode, core::Context& context) {
  const std::optional<std::string>& device = context.device();
  auto made = core::testing::ConfigureTestingOperations::make(context);
  if (!made) return unexpected(Error(made.error().message()));
  // The command's device replaces the stored default, also when absent.
  const auto& ops = made->with_default_device(device);
  // Setup is the one value tested, so any other mode runs the restore.
  auto done = mode == ConfigureTestingCommand::Setup ? ops.setup(device) : ops.restore(device);
  if (!done) return unexpected(Error(done.error().message()));
  const core::testing::ConfigureTestingResult& result = *done;
  if (context.format() == OutputFormat::Json) {
    context.out() << result.to_json().dump(2) << "\n";
  } else {
    core::testing::print_configure_result(result, context.out());
  }
  context.out() << std::flush;
  // A non-zero status becomes an error carrying the same message and status. It is made with
  // Error::reported because the report is already on the output and must not be printed again.
  if (result.exit_status() != 0) return unexpected(Error::reported(result.message, result.exit_status()));
  return {};
}

}  // namespace qlix_lib::commands::device
