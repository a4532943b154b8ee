// The Compact and Binary instances of the value model's codecs.
#include <tarn/idl/detail/ProtocolValue-inl.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

namespace tarn::protocol::detail::detail {

// Explicitly instantiates the templated read, write and size members of Value and Object for one
// reader and writer pair, so that code which sees just their declarations can link against these
// definitions. The last entry has no semicolon because the line that uses the macro supplies it.
#define TARN_VALUE_CODECS(Reader, Writer)                                        \
  template std::uint32_t Value::readUncounted<Reader>(Reader&);                  \
  template std::uint32_t Value::write<Writer>(Writer&) const;                    \
  template std::uint32_t Value::serializedSize<Writer>(const Writer&) const;     \
  template std::uint32_t Value::serializedSizeZC<Writer>(const Writer&) const;   \
  template std::uint32_t Object::readUncounted<Reader>(Reader&);                 \
  template std::uint32_t Object::write<Writer>(Writer&) const;                   \
  template std::uint32_t Object::serializedSize<Writer>(const Writer&) const;    \
  template std::uint32_t Object::serializedSizeZC<Writer>(const Writer&) const

// The size members are instantiated on the writer, not the reader, as sizes follow from how values
// are written.
TARN_VALUE_CODECS(CompactWireReader, CompactWireWriter);
TARN_VALUE_CODECS(BinaryWireReader, BinaryWireWriter);

#undef TARN_VALUE_CODECS

}  // namespace tarn::protocol::detail::detail
