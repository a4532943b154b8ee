// Huffman literals from arbitrary input: a tree description, then one or
// four streams. Both table kinds, and for four streams the fast and the
// general loop, must agree: all succeed with the same bytes or all fail.
//
// Input: byte 0 bit 0 picks four streams; bytes 1-2 the regenerated size
// (little-endian, capped at a block); the rest the description and streams.
#include <cstring>

#include "entropy/huffman.h"
#include "fuzz_common.h"

namespace {

using namespace brisk::detail;

struct Table {
  std::uint32_t words[kHufTableWords];
  std::size_t used;
};

void read_table(Table* t, bool twin, const std::uint8_t* src, std::size_t size) {
  alignas(8) std::uint8_t workspace[kHufWorkspaceSize];
  t->words[0] = kHufTableFreshDescriptor;
  t->used = twin ? HUFFMAN_readDTableX2_wksp(t->words, src, size, workspace, sizeof workspace, 0)
                 : HUFFMAN_readDTableX1_wksp(t->words, src, size, workspace, sizeof workspace, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool four = (data[0] & 1) != 0;
  const std::size_t regenerated = std::min<std::size_t>(load16(data + 1) + 1u, brisk::BRISK_BLOCKSIZE_MAX);
  const std::uint8_t* src = data + 3;
  const std::size_t src_size = size - 3;

  static Table tables[2];
  read_table(&tables[0], false, src, src_size);
  read_table(&tables[1], true, src, src_size);
  brisk_fuzz::require(is_error(tables[0].used) == is_error(tables[1].used));
  if (is_error(tables[0].used)) return 0;
  brisk_fuzz::require(tables[0].used == tables[1].used);
  const std::uint8_t* streams = src + tables[0].used;
  const std::size_t streams_size = src_size - tables[0].used;

  // Exact-size outputs, so that a write past the end shows.
  std::vector<std::vector<std::uint8_t>> outs;
  std::vector<std::size_t> results;
  for (const Table& t : tables) {
    if (four) {
      for (const int flags : {0, static_cast<int>(huf_disable_fast)}) {
        outs.emplace_back(regenerated);
        results.push_back(
            HUFFMAN_decompress4X_usingDTable(outs.back().data(), regenerated, streams, streams_size, t.words, flags));
      }
    } else {
      outs.emplace_back(regenerated);
      results.push_back(HUFFMAN_decompress1X_usingDTable(outs.back().data(), regenerated, streams, streams_size,
                                                         t.words));
    }
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    brisk_fuzz::require(is_error(results[i]) == is_error(results[0]));
    if (!is_error(results[0])) {
      brisk_fuzz::require(results[i] == regenerated && outs[i] == outs[0]);
    }
  }
  return 0;
}
