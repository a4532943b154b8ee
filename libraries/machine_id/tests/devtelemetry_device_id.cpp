// Test helper: prints the device id that the command-line program's
// telemetry reads (or creates), under the given ZeltXR folder, or without an
// argument in the per-user data folder the command-line program resolves.
//   devtelemetry_device_id [ZELTXR_DIR]
#include <cstdio>
#include <optional>

#include "devtelemetry/host.h"
#include "devtelemetry/machine_id.h"
#include "utils/platform.h"

int main(int argc, char** argv) {
  if (argc > 2) return 2;
  std::optional<std::filesystem::path> base;
  if (argc == 2) {
    base = std::filesystem::path(argv[1]);
  } else {
    devtelemetry::host::Services services;
    services.data_dir = [] { return qlix_lib::utils::platform::data_dir(); };
    devtelemetry::host::install(std::move(services));
  }
  auto id = devtelemetry::machine_id::get_or_create(base);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}
