// The Compact reader's entries on arbitrary input.
#include <tarn/protocol/CompactProtocol.h>

#include "ReadFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarn::testing::fuzzReader<tarn::CompactWireWriter, tarn::CompactWireReader>(data, size);
}
