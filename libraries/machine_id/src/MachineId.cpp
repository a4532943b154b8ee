#include "machine_id/MachineId.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace Machineid {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUuidPattern = "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$";

// Password entries larger than this are not looked up.
constexpr size_t kMaxPasswdBuffer = size_t{1} << 20;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

fs::path dataDirUnder(const std::string& home, const char* xdgDataHome, bool macos) {
  if (!macos && xdgDataHome != nullptr && fs::path(xdgDataHome).is_absolute()) return fs::path(xdgDataHome);
  if (home.empty()) return {};
  return macos ? fs::path(home) / "Library" / "Application Support" : fs::path(home) / ".local" / "share";
}

MachineIdHelper::~MachineIdHelper() = default;

fs::path MachineIdHelper::getMachineIdFile() const {
  const fs::path dir = getDataDir() / "ZeltXR" / "device_data";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fputs("ERROR: Failed to create device data directory\n", stderr);
    std::fflush(stderr);
    return {};
  }
  return dir / "device_id.txt";
}

bool MachineIdHelper::machineIdFileExists(const fs::path& path) const {
  // A status that can't be read (a folder on the way without search
  // permission) counts as absent: the identifier is then made anew.
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string MachineIdHelper::getMachineId(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

void MachineIdHelper::writeMachineId(const fs::path& path, const std::string& id) const {
  if (path.empty() || !path.has_filename()) return;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool written = writeAll(fd, id) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

bool MachineIdHelper::isUuidValid(const std::string& text) const {
  const RE2 pattern(kUuidPattern);
  return pattern.ok() && RE2::FullMatch(text, pattern);
}

fs::path MachineIdHelper::getDataDir() const {
  const long reported = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(reported > 0 ? static_cast<size_t>(reported) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxPasswdBuffer) {
    buffer.resize(buffer.size() * 2);
  }
  std::string home;
  if (rc == 0 && found != nullptr) {
    if (found->pw_dir != nullptr) home = found->pw_dir;
  } else if (const char* env = std::getenv("HOME")) {
    home = env;
  }
  return dataDirUnder(home, std::getenv("XDG_DATA_HOME"), kHostIsMacOS);
}

std::string MachineIdHelper::generateUuid() const {
  uuid_t uuid;
  ::uuid_generate_random(uuid);
  char text[37];
  ::uuid_unparse(uuid, text);
  return std::string(text, 36);
}

MachineId::MachineId(std::shared_ptr<MachineIdHelper> idHelper) : helper(std::move(idHelper)) {}

MachineId::~MachineId() = default;

std::string MachineId::getOrCreateMachineId() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (!machineId.empty()) return machineId;
  const fs::path file = helper->getMachineIdFile();
  if (helper->machineIdFileExists(file)) {
    machineId = helper->getMachineId(file);
    if (helper->isUuidValid(machineId)) return machineId;
  }
  machineId = helper->generateUuid();
  helper->writeMachineId(file, machineId);
  return machineId;
}

std::string getOrCreateMachineId() {
  static MachineId idGenerator(std::make_shared<MachineIdHelper>());
  return idGenerator.getOrCreateMachineId();
}

}  // namespace Machineid
