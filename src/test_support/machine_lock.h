// Test support: a lock held across every process of this user on the
// machine, for tests whose subject is machine-wide (processes found by
// name), so the test binaries of every build tree running at once take
// their turns. Held as long as the returned lock lives.
#pragma once

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "utils/file_lock.h"

namespace qlix_lib::test_support {

inline utils::FileLock machine_lock(const std::string& name) {
  // Not the temporary folder of the environment: every tree must meet on
  // the same file.
  // Another tree's test may hold it for as long as that test runs.
  auto lock = utils::FileLock::acquire("/tmp/qlix-test-" + name + "-" + std::to_string(::getuid()),
                                       {std::chrono::hours(1), {}});
  if (!lock) throw std::runtime_error("cannot take the test lock " + name + ": " + lock.error().message());
  return std::move(*lock);
}

}  // namespace qlix_lib::test_support
