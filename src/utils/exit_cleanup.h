// What must not outlive the process when it is ended in a hurry (a second
// Ctrl-C): the child processes it is running and the temporary files and
// folders it is writing.
//
// `Subprocess` registers every child it waits for; code that writes a
// temporary file registers it for as long as the file may be left behind.
// `run_exit_cleanup` kills each registered child's process group, reaps it,
// and removes each registered path; the interrupt watcher calls it just
// before ending the process. An orderly exit never needs it: there every
// owner ends its child and removes its file itself. All functions are
// thread-safe.
#pragma once

#include <filesystem>
#include <sys/types.h>

namespace qlix_lib::utils {

void register_exit_child(pid_t pid);
void unregister_exit_child(pid_t pid);

void register_exit_path(const std::filesystem::path& path);
void unregister_exit_path(const std::filesystem::path& path);

// Registers `path` for the lifetime of the guard.
class ExitPathGuard {
 public:
  explicit ExitPathGuard(std::filesystem::path path) : path_(std::move(path)) { register_exit_path(path_); }
  ~ExitPathGuard() { unregister_exit_path(path_); }
  ExitPathGuard(const ExitPathGuard&) = delete;
  ExitPathGuard& operator=(const ExitPathGuard&) = delete;

 private:
  std::filesystem::path path_;
};

// A folder of ours, removed with what it holds when the guard ends and, until
// then, on a hurried exit too. The removal comes before the registration is
// given up, so no moment leaves the folder behind.
class OwnedFolder {
 public:
  explicit OwnedFolder(const std::filesystem::path& path) : left_behind_(path), path_(path) {}
  ~OwnedFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  ExitPathGuard left_behind_;  // ends after the destructor's removal
  std::filesystem::path path_;
};

// SIGKILL to every registered child's group, each reaped (waiting at most
// about a second in all), then every registered path removed (a folder with
// what it holds). For the last moments of the process.
void run_exit_cleanup();

}  // namespace qlix_lib::utils
