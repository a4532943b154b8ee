// A folder of one run's own on the device, for the files a step must place
// there (a package before it is installed, a recording before it is pulled).
//
// /data/local/tmp is the device's shared scratch folder: a developer's own
// files sit there under ordinary names, and two runs at once may use the same
// file name. Each run therefore works in a fresh folder,
// /data/local/tmp/qlix-RANDOM, made with a plain `mkdir` (which fails on any
// existing entry of that name, so a folder that is not ours is never used),
// and removes that folder and only it when done.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace qlix_lib::adb::protocol {

// The folder that holds the scratch folders.
inline constexpr std::string_view kScratchParent = "/data/local/tmp";

// A scratch folder is removed however the run ends, also after a stop
// request (a cancelled or interrupted run), under this limit of its own.
inline constexpr std::chrono::seconds kScratchRemovalLimit{10};

// The stop of that removal: one nobody requests. (An empty stop token
// would stand for the run's own stop, which may be what ended the run.)
class RemovalStop {
 public:
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

class ScratchFolder {
 public:
  // A folder with a fresh random name.
  static ScratchFolder fresh();
  // A folder at a given path (tests).
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The path of `name` inside it.
  std::string file(std::string_view name) const;
  // The shell line that makes it; it fails when anything has that name.
  std::string make_command() const;
  // The shell line that removes it with what it holds.
  std::string remove_command() const;

 private:
  std::string path_;
};

// The package manager's line that installs the copy at `remote`, each of
// `options` quoted as one word.
std::string pm_install_line(const std::vector<std::string>& options, std::string_view remote);

// An install through a copy of the package, the one sequence of every road
// (the package manager reading the package from its own stream would take a
// stream cut before its end for its answer). The copy goes into a folder of
// this install's own, so a file of that name already on the device, or
// another install's copy, is never written over or removed:
// `make(line)` runs the folder's `mkdir` line and gives the failure to
// return, or none once the folder is made; `install(remote)` copies the
// package to `remote`, in that folder, and runs the package manager, and its
// result is returned; `remove(line, remote)` then runs the line that removes
// the folder, whatever `install` gave.
template <class Answer, class Make, class Install, class Remove>
Answer install_via_scratch(std::string_view file_name, Make&& make, Install&& install, Remove&& remove) {
  const ScratchFolder scratch = ScratchFolder::fresh();
  const std::string remote = scratch.file(file_name);
  if (auto failed = make(scratch.make_command())) return tl::unexpected(std::move(*failed));
  Answer answer = install(remote);
  remove(scratch.remove_command(), remote);
  return answer;
}

}  // namespace qlix_lib::adb::protocol
