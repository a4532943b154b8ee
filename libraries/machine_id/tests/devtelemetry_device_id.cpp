// Test helper: prints the device id that the command-line program's
// telemetry reads (or creates) under a ZeltXR folder.
//   devtelemetry_device_id ZELTXR_DIR
#include <cstdio>

#include "devtelemetry/machine_id.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto id = devtelemetry::machine_id::get_or_create(std::filesystem::path(argv[1]));
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}
