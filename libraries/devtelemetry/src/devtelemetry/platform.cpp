#include "devtelemetry/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "utils/atomic_file.h"

namespace devtelemetry::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> zelt_dir() {
  auto base = host::current().data_dir();
  if (!base || base->empty()) return std::nullopt;
  return *base / "ZeltXR";
}

Error system_error(std::string outer, int err) {
  return Error(std::move(outer), Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"));
}

}  // namespace

std::optional<fs::path> telemetry_dir() {
  auto z = zelt_dir();
  if (!z) return std::nullopt;
  return *z / "telemetry";
}

std::optional<fs::path> device_data_dir() {
  auto z = zelt_dir();
  if (!z) return std::nullopt;
  return *z / "device_data";
}

Expected<void> create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(system_error("failed to create directory: " + dir.string(), errno));
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return unexpected(system_error("failed to create directory: " + dir.string(), ENOTDIR));
  }
  return {};
}

Expected<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  // The temporary name carries this run's identity, so the next write
  // removes one that a killed run left behind.
  if (auto written = qlix_lib::utils::write_file_atomically(path, bytes, {0600, 0600u, false}); !written) {
    return unexpected(Error("failed to write " + path.string(), Error(written.error().message())));
  }
  return {};
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path p = path;
  p.replace_extension(std::string(extension));
  return p;
}

namespace macos {

std::optional<std::string> parse_ioreg_output(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
      size_t q = line.find('"', start);
      pieces.push_back(line.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start));
      if (q == std::string_view::npos) break;
      start = q + 1;
    }
    if (pieces.size() < 4) continue;
    return std::string(pieces[3]);
  }
  return std::nullopt;
}

std::optional<std::string> get_native_machine_id() {
  const host::Services& h = host::current();
  if (!h.has_ioreg) return std::nullopt;
  auto out = h.run_program({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
  if (!out || !out->success) return std::nullopt;
  return parse_ioreg_output(out->stdout_data);
}

}  // namespace macos

}  // namespace devtelemetry::platform
