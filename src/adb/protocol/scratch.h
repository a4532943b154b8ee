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
#include <string>
#include <string_view>

namespace qlix_lib::adb::protocol {

// The folder that holds the scratch folders.
inline constexpr std::string_view kScratchParent = "/data/local/tmp";

// A scratch folder is removed however the run ends, also after a stop
// request (a cancelled or interrupted run), under this limit of its own.
inline constexpr std::chrono::seconds kScratchRemovalLimit{10};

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

}  // namespace qlix_lib::adb::protocol
