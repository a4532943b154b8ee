// A line tool over the RPC metadata records, for the differential run
// against the independent reference codec. One request per line:
//   read <record> <compact|binary|simplejson> <fast:0|1> <hex>...
// answers one line per input: the hex of the record read and written again
// in the same protocol, or "error: <what>" (also when the size bound falls
// short of what was written, or the text read is not all consumed); then a
// line ".".
#include <iostream>
#include <sstream>
#include <string>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../RecordTestUtil.h"
#include "MetadataRecordList.h"

namespace {

using namespace tarn;

template <class Writer, class Reader, class T>
std::string readAndWrite(const std::string& bytes) {
  const T value = testing::decodeRecord<Reader, T>({bytes});
  std::uint32_t written = 0;
  const std::string out = testing::encodeRecord<Writer>(value, &written);
  Writer w;
  if (value.serializedSize(w) < out.size() || value.serializedSizeZC(w) < out.size() || written != out.size())
    return "error: size bound below the bytes written";
  return testing::hexOf(out);
}

// SimpleJSON has no size bound; the whole text must be read.
template <class T>
std::string readAndWriteJson(const std::string& text) {
  std::size_t consumed = 0;
  const T value = testing::decodeRecord<SimpleJSONWireReader, T>({text}, &consumed);
  if (consumed != text.size()) return "error: text left after the record";
  return testing::hexOf(testing::encodeRecord<SimpleJSONWireWriter>(value));
}

template <class T>
std::string readAs(const std::string& protocol, const std::string& bytes) {
  if (protocol == "simplejson") return readAndWriteJson<T>(bytes);
  if (protocol == "compact") return readAndWrite<CompactWireWriter, CompactWireReader, T>(bytes);
  return readAndWrite<BinaryWireWriter, BinaryWireReader, T>(bytes);
}

std::string read(const std::string& record, const std::string& protocol, const std::string& bytes) {
#define TARN_READ_AS(R) \
  if (record == #R) return readAs<R>(protocol, bytes);
  TARN_METADATA_RECORDS(TARN_READ_AS)
#undef TARN_READ_AS
  return "error: unknown record " + record;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, record, protocol, hex;
    int fast = 1;
    in >> op >> record >> protocol >> fast;
    tarn::detail::generatedFastPath = fast != 0;
    while (in >> hex) {
      try {
        std::cout << read(record, protocol, tarn::testing::bytesOfHex(hex)) << "\n";
      } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
      }
    }
    std::cout << "." << std::endl;  // end of answer
  }
}
