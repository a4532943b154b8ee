// `adb devices`: the attached devices, one a line, with their details on -l.
#include <ostream>

#include "adb/device.h"
#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {
namespace {

// "model:" with blanks as underscores, then " device:", " product:",
// " transport_id:", each only when known.
std::string long_suffix(const qlix_lib::adb::DeviceInfo& d) {
  std::string out;
  if (d.model) {
    std::string model = *d.model;
    for (char& c : model) {
      if (c == ' ') c = '_';
    }
    out += "model:" + model;
  }
  if (d.device) out += " device:" + *d.device;
  if (d.product) out += " product:" + *d.product;
  if (d.transport_id) out += " transport_id:" + *d.transport_id;
  return out;
}

}  // namespace

Expected<void, Error> cmd_devices(const Devices& c, core::Context& context) {
  auto backend = unbound_backend(context);
  if (!backend) return unexpected(backend.error());
  auto text = (*backend)->execute_string({"devices", "-l"});
  if (!text) return unexpected(bridge(text.error()));
  std::string out = "List of devices attached\n";
  for (const qlix_lib::adb::DeviceInfo& d : qlix_lib::adb::parse_devices_output(*text)) {
    out += d.id + "\t" + std::string(qlix_lib::adb::device_state_word(d.state));
    if (c.long_form) out += " " + long_suffix(d);
    out += "\n";
  }
  out += "\n";
  context.out() << out << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::adb
