// Small helpers of the buffer tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drosk/io/IoChunk.h"
#include "MessageOf.h"

namespace drosk::testing {

// A chain holding the given pieces, one element each, in copied buffers.
inline std::unique_ptr<IoChunk> chainOf(const std::vector<std::string>& pieces) {
  std::unique_ptr<IoChunk> head;
  for (const auto& p : pieces) {
    auto one = IoChunk::copyBuffer(p);
    if (head) head->appendToChain(std::move(one));
    else head = std::move(one);
  }
  return head;
}

using testing_support::messageOf;

}  // namespace drosk::testing
