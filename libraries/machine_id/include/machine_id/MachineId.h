// The machine identifier: a random UUID kept in
// <data dir>/ZeltXR/device_data/device_id.txt, one per user account, shared
// with the command-line program's usage telemetry, which reads and writes the
// same file. The data folder is the per-user one both programs use:
// ~/Library/Application Support on macOS; elsewhere $XDG_DATA_HOME when it is
// an absolute path, else ~/.local/share.
//
// The first call in a process reads the file and keeps its first line when
// that is a UUID in 8-4-4-4-12 form (hexadecimal digits of either case);
// otherwise it generates a new random UUID and writes it into the file. The
// value is then cached for the rest of the process, whatever happens to the
// file.
//
// Nothing here throws for a missing, unreadable or unwritable file: a
// failed write still yields (and caches) the new identifier. Only
// allocation failures propagate.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace Machineid {

// The file and platform operations of the identifier, each replaceable by a
// subclass (tests point them at a temporary folder). Holds no state.
class MachineIdHelper {
 public:
  virtual ~MachineIdHelper();

  // <data dir>/ZeltXR/device_data/device_id.txt, creating the folders. When
  // they cannot be created, prints "ERROR: Failed to create device data
  // directory" to standard error and returns the empty path.
  virtual std::filesystem::path getMachineIdFile() const;
  // True when something (a folder too) exists at `path`. The empty path,
  // and a path whose status cannot be read, count as absent.
  virtual bool machineIdFileExists(const std::filesystem::path& path) const;
  // The file's first line without its newline, taken as it is (a carriage
  // return or white space stays); empty when the file can't be read.
  virtual std::string getMachineId(const std::filesystem::path& path) const;
  // Replaces the file with exactly `id` (no line end). Atomic: the bytes go
  // to a temporary file in the same folder, flushed to disk and renamed over
  // the old file, so a concurrent reader sees the old identifier or the new
  // one, never a partial file. Failures are ignored; the old file then stays.
  virtual void writeMachineId(const std::filesystem::path& path, const std::string& id) const;
  // True when the whole of `text` is a UUID in 8-4-4-4-12 form.
  virtual bool isUuidValid(const std::string& text) const;
  // dataDirUnder(home, $XDG_DATA_HOME, kHostIsMacOS), where home is the
  // password-database entry of the real user id, else $HOME.
  virtual std::filesystem::path getDataDir() const;
  // A new random UUID in its 36-character text form.
  virtual std::string generateUuid() const;
};

#if defined(__APPLE__)
inline constexpr bool kHostIsMacOS = true;
#else
inline constexpr bool kHostIsMacOS = false;
#endif

// The per-user data folder of an account whose home folder is `home` (empty
// when unknown): on macOS <home>/Library/Application Support; elsewhere
// `xdgDataHome` when it is an absolute path, else <home>/.local/share. Empty
// when neither gives one.
std::filesystem::path dataDirUnder(const std::string& home, const char* xdgDataHome, bool macos);

// The per-process cached identifier over a helper. Thread-safe: Node's
// worker threads each load the addon and may call at the same time; the
// first call holds the others until the identifier is known.
class MachineId {
 public:
  explicit MachineId(std::shared_ptr<MachineIdHelper> idHelper);
  virtual ~MachineId();

  // The cached identifier; the first call reads or creates the file.
  virtual std::string getOrCreateMachineId();

 private:
  std::shared_ptr<MachineIdHelper> helper;
  std::mutex mutex;
  std::string machineId;  // guarded by mutex
};

// The identifier of the process, from one MachineId made on the first call
// with the default helper. Thread-safe.
std::string getOrCreateMachineId();

}  // namespace Machineid
