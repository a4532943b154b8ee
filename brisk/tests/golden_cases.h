// The table of hand-built frames: each is a name, the frame bytes, an
// optional dictionary, and the content or error code a decoder must give.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "frame_writer.h"

namespace brisk_test {

struct GoldenCase {
  std::string name;
  Bytes frame;
  std::optional<Bytes> content;  // set when the frame is valid
  brisk::ErrorCode error = brisk::ErrorCode::no_error;
  std::optional<Bytes> dict;
};

const std::vector<GoldenCase>& golden_cases();

}  // namespace brisk_test
