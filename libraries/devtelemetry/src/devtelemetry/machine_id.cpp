#include "devtelemetry/machine_id.h"

#include <cctype>
#include <random>

#include "devtelemetry/platform.h"
#include "utils/file_lock.h"

namespace devtelemetry::machine_id {
namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool simple(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool parses_as_uuid(std::string_view s) {
  if (hyphenated(s) || simple(s)) return true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix == "urn:uuid:") return hyphenated(s.substr(9));
  }
  return false;
}

std::string new_uuid_v4() {
  std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const unsigned int v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

Expected<std::string> get_or_create(const std::optional<fs::path>& base_dir) {
  std::optional<fs::path> dir = base_dir ? std::optional<fs::path>(*base_dir / "device_data")
                                         : platform::device_data_dir();
  if (!dir) return unexpected(Error("could not determine ZeltXR device_data directory"));
  const fs::path file = *dir / "device_id.txt";
  auto log = host::logger("devtelemetry");

  auto stored = [&]() -> std::optional<std::string> {
    if (auto text = platform::read_file(file); text && platform::valid_utf8(*text)) {
      const std::string_view trimmed = trim(*text);
      if (parses_as_uuid(trimmed)) return std::string(trimmed);
    }
    return std::nullopt;
  };
  if (auto id = stored()) return *id;
  if (auto r = platform::create_private_dirs(*dir); !r) return unexpected(r.error());
  // Another process starting at the same moment may be making one too: under
  // the file's lock, the one it wrote first is kept and used by both.
  auto lock = qlix_lib::utils::FileLock::acquire(file);
  if (!lock) return unexpected(Error("failed to lock device_id.txt: " + file.string(), Error(lock.error().message())));
  if (std::error_code ec; fs::exists(file, ec)) {
    if (auto id = stored()) return *id;
    log->warn(with_fields("Invalid device_id.txt, regenerating", "path", file.string()));
  }
  const std::string id = new_uuid_v4();
  if (auto r = platform::write_file_atomically(file, id); !r) {
    return unexpected(Error("failed to write device_id.txt: " + file.string(), r.error()));
  }
  log->info(with_fields("Generated new device ID", "path", file.string()));
  return id;
}

}  // namespace devtelemetry::machine_id
