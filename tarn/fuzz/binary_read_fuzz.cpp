// The Binary reader's entries on arbitrary input.
#include <tarn/protocol/BinaryProtocol.h>

#include "ReadFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarn::testing::fuzzReader<tarn::BinaryWireWriter, tarn::BinaryWireReader>(data, size);
}
