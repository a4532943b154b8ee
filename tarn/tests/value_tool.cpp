// Encodes and decodes typed struct values through our protocols, one JSON
// request per line on stdin, one JSON answer per line on stdout:
//   {"op":"encode","protocol":"compact"|"binary","value":<struct>} -> {"hex":...}
//   {"op":"decode","protocol":"compact"|"binary","hex":...} -> {"value":...,"consumed":n}
// The JSON protocols, "simplejson" (a struct, as above) and "json" (one
// value of any type at the top level), write the JSON text (as hex, like
// the others); their decode requests add "schema" (see JsonValueCodec.h),
// or "value", whose schema is then used:
//   {"op":"decode","protocol":"simplejson"|"json","hex":...,"schema":...}
// Any failure is answered with {"error":"<text>"}.
#include <iostream>
#include <string>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

#include "JsonValueCodec.h"

using namespace tarn::testing;

namespace {

template <class Writer, class Reader>
Json handle(const Json& request) {
  const std::string op = request.at("op").get<std::string>();
  if (op == "encode") {
    const Json& value = request.at("value");
    if (value.at("t") != "struct") throw std::invalid_argument("the value must be a struct");
    return Json{{"hex", hexOf(encodeStruct<Writer>(value))}};
  }
  if (op == "decode") {
    auto chain = chainOf({bytesOfHex(request.at("hex").get<std::string>())});
    std::size_t consumed = 0;
    Json value = decodeStruct<Reader>(*chain, consumed);
    return Json{{"value", std::move(value)}, {"consumed", consumed}};
  }
  throw std::invalid_argument("unknown op: " + op);
}

Json handleJson(const Json& request, bool structOnly) {
  using Writer = tarn::SimpleJSONWireWriter;
  using Reader = tarn::SimpleJSONWireReader;
  const std::string op = request.at("op").get<std::string>();
  if (op == "encode") {
    const Json& value = request.at("value");
    if (structOnly && value.at("t") != "struct") throw std::invalid_argument("the value must be a struct");
    return Json{{"hex", hexOf(encodeJsonValue<Writer>(value))}};
  }
  if (op == "decode") {
    const Json schema = request.contains("schema") ? request.at("schema") : schemaOf(request.at("value"));
    if (structOnly && schema.at("t") != "struct") throw std::invalid_argument("the schema must be a struct");
    auto chain = chainOf({bytesOfHex(request.at("hex").get<std::string>())});
    std::size_t consumed = 0;
    Json value = decodeJsonValue<Reader>(*chain, schema, consumed);
    return Json{{"value", std::move(value)}, {"consumed", consumed}};
  }
  throw std::invalid_argument("unknown op: " + op);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json answer;
    try {
      const Json request = Json::parse(line);
      const std::string protocol = request.at("protocol").get<std::string>();
      if (protocol == "compact") {
        answer = handle<tarn::CompactWireWriter, tarn::CompactWireReader>(request);
      } else if (protocol == "binary") {
        answer = handle<tarn::BinaryWireWriter, tarn::BinaryWireReader>(request);
      } else if (protocol == "simplejson" || protocol == "json") {
        answer = handleJson(request, protocol == "simplejson");
      } else {
        throw std::invalid_argument("unknown protocol: " + protocol);
      }
    } catch (const std::exception& e) {
      answer = Json{{"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    std::cout.flush();
  }
  return 0;
}
