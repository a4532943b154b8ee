// Inputs of the encoder's tests, tools and benchmark: generated shapes that
// reach each path of the encoder (empty, one byte, runs, short periods,
// incompressible bytes, text, structured records) and a local corpus of
// the project's own source files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"

namespace brisk_test {

struct CorpusItem {
  std::string name;
  std::vector<std::uint8_t> data;
};

// Deterministic for a seed.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed);
std::vector<std::uint8_t> text_like(std::size_t size, std::uint32_t seed);
std::vector<std::uint8_t> records_like(std::size_t size, std::uint32_t seed);
// Runs of one byte (20 to 3000 long) between pieces of text.
std::vector<std::uint8_t> runs_and_text(std::size_t size, std::uint32_t seed);

// The generated shapes, each at most about `scale` bytes.
std::vector<CorpusItem> generated_corpus(std::size_t scale);
// Lower-case hex of `bytes`, as the oracle tools write frames.
std::string hex_of(const std::vector<std::uint8_t>& bytes);
// One frame from BRISK_compress2 with `z`, which is then freed; empty when
// compression fails.
std::vector<std::uint8_t> compress_and_free(brisk::BRISK_Compressor* z, const std::vector<std::uint8_t>& src);

// Source files of the tree below `source_dir` concatenated, capped at `cap`.
std::vector<std::uint8_t> local_corpus(const std::string& source_dir, std::size_t cap);

}  // namespace brisk_test
