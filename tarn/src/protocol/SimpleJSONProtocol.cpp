#include <tarn/protocol/SimpleJSONProtocol.h>

namespace tarn {

using protocol::FieldTypeCode;
using protocol::RpcProtocolError;

std::uint32_t SimpleJSONWireWriter::serializedSizeString(std::string_view s) {
  return serializedSizeBinaryBytes(s.size());
}

std::uint32_t SimpleJSONWireWriter::serializedSizeBinaryBytes(std::size_t length) {
  if (length > kMaxEstimatedString) RpcProtocolError::throwExceededSizeLimit(length, kMaxEstimatedString);
  return std::uint32_t(6 * length + 3);
}

std::uint32_t SimpleJSONWireWriter::serializedSizeBinary(const drosk::IoChunk& chain) {
  const std::size_t len = chain.computeChainDataLength();
  if (len > kMaxEstimatedChain) RpcProtocolError::throwExceededSizeLimit(len, kMaxEstimatedChain);
  return std::uint32_t(36 * len + 21);
}

void SimpleJSONWireReader::readFieldBegin(std::string& name, FieldTypeCode& type, std::int16_t& id) {
  for (;;) {
    if (!peekMap()) {
      type = FieldTypeCode::Stop;
      id = 0;
      return;
    }
    id = detail::WireReaderStructReadState<SimpleJSONWireReader>::kUntranslated;
    type = FieldTypeCode::Void;
    consumeContext();
    readJSONString(name);
    // The ':' is read here, so that a null value can be passed over; the
    // value's own read does not look for it again.
    consumeContext();
    setSeparatorConsumed(true);
    if (peekAfterWhitespace() != 'n') return;
    setSeparatorConsumed(false);
    std::string word;
    readJSONKeyword(word);
    if (word != "null") detail::json::throwUnrecognizableAsAny(word);
  }
}

bool SimpleJSONWireReader::skipScalar(int c) {
  switch (c) {
    case '"': {
      std::string s;
      readJSONString(s);
      return true;
    }
    case '+':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      double d;
      readJSONVal(d);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      readJSONVal(b);
      return true;
    }
    case 'n': {
      std::string word;
      readJSONKeyword(word);
      if (word != "null") detail::json::throwUnrecognizableAsAny(word);
      return true;
    }
    case '[':
    case '{': return false;
    default: detail::json::throwInvalidFieldStart(char(c));
  }
}

// One value at a time with the open levels kept as contexts (not as stack
// frames): a value inside n levels opened here is skipped at depth + n.
void SimpleJSONWireReader::skip(FieldTypeCode, std::uint32_t depth) {
  const std::size_t outer = openContexts();
  std::uint32_t d = depth;
  for (;;) {
    detail::checkSkipDepth(d);
    consumeContext();
    const int c = peekAfterWhitespace();
    if (c < 0) detail::json::throwInvalidFieldStart('\0');
    if (!skipScalar(c)) {
      // The separator in front of it is already consumed.
      descend();
      pushContext(c == '{' ? Context::OBJECT : Context::ARRAY);
      ensureChar(char(c));
      ++d;
    }
    // Close the levels that end here; a key in an object still needs its
    // value.
    for (;;) {
      if (openContexts() == outer) return;
      const Context& top = topContext();
      if (top.kind == Context::OBJECT && (top.count & 1)) break;
      if (peekAfterWhitespace() != (top.kind == Context::OBJECT ? '}' : ']')) break;
      endLevel();
      --d;
    }
  }
}

}  // namespace tarn
