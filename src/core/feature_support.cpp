#include "core/feature_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <wctype.h>

#include "adb/mod.h"
#include "adb/path.h"
#include "utils/atomic_file.h"
#include "utils/text.h"

namespace qlix_lib::core::support {

namespace fs = std::filesystem;

Expected<BridgeSetup, BridgeSetupError> load_bridge(Context& context) {
  const auto& settings = context.settings();
  if (!settings) return unexpected(BridgeSetupError(settings.error()));
  auto backend = context.backend();
  if (!backend) return unexpected(BridgeSetupError(backend.error()));
  auto path = adb::find_adb(*settings);
  BridgeSetup setup{adb::AdbClient{path ? *path : fs::path("adb"), std::move(*backend)}, settings->default_device};
  return setup;
}

adb::AdbClient client_for(const adb::AdbClient& client, const std::optional<std::string>& serial,
                          const std::optional<std::string>& default_device) {
  if (serial) return client.with_device(*serial);
  if (default_device) return client.with_device(*default_device);
  return client;
}

namespace {

// The C library's Unicode character classes (Debian's built-in C.UTF-8).
locale_t unicode_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Decodes one scalar value at `i`; an invalid sequence consumes one byte and
// gives no value.
std::optional<char32_t> next_scalar(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return value;
}

}  // namespace

std::string device_file_key(const std::optional<std::string>& serial) {
  if (!serial) return "default";
  std::string out;
  const std::string_view s = *serial;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const std::optional<char32_t> c = next_scalar(s, i);
    if (c && (*c == '-' || is_unicode_alnum(*c))) {
      out.append(s.substr(start, i - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

Expected<void, IoError> write_file_atomically(const fs::path& path, std::string_view data,
                                              std::optional<unsigned> mode) {
  return utils::write_file_atomically(path, data, {mode ? 0600u : 0644u, mode, false});
}

adb::AdbResult<std::string> send_input(const adb::AdbBackend& backend, const std::string& line,
                                       const adb::OpLimits& limits) {
  auto out = backend.execute({"shell", line}, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) return unexpected(adb::AdbError::command_failed(out->words()));
  // `input` prints nothing when the event went in, and its refusal with
  // status 0: on standard error, or inside standard output on a headset
  // without the shell protocol (where both streams arrive as one).
  const std::string said = utils::lossy_utf8(out->stderr_data) + utils::lossy_utf8(out->stdout_data);
  if (said.find("Error") != std::string::npos || said.find("Exception") != std::string::npos) {
    return unexpected(adb::AdbError::command_failed(std::string(utils::trim(said))));
  }
  return utils::lossy_utf8(out->stdout_data);
}

}  // namespace qlix_lib::core::support
