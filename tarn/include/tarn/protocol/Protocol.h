// What every Compact and Binary reader and writer shares: the wire type
// codes, the message kinds, the nesting allowance, the string body reader
// and the generic skipping of unwanted values.
//
// Readers and writers are plain classes with the same operation names and no
// virtual functions; code that serializes is a template over the protocol.
// A reader or writer belongs to one thread for its whole life.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunk.h>

#include <tarn/protocol/Flags.h>
#include <tarn/protocol/RpcProtocolError.h>

namespace tarn {

enum MessageType : std::int32_t {
  MESSAGE_CALL = 1,
  MESSAGE_REPLY = 2,
  MESSAGE_EXCEPTION = 3,
  MESSAGE_ONEWAY = 4,
};

// Whether a reader or writer may keep externally owned buffer memory
// (buffers without a shared control block) instead of copying it.
enum class ExternalBufferSharing : std::int32_t { COPY = 0, SHARE = 1 };

namespace protocol {

enum class FieldTypeCode : std::uint8_t {
  Stop = 0,
  Void = 1,  // never valid on the wire
  Bool = 2,
  Byte = 3,
  Double = 4,
  I16 = 6,
  I32 = 8,
  U64 = 9,
  I64 = 10,
  String = 11,  // binary too
  Struct = 12,  // unions and exceptions too
  Map = 13,
  Set = 14,
  List = 15,
  Utf8 = 16,
  Utf16 = 17,
  Stream = 18,  // never valid on the wire
  Float = 19,
};

}  // namespace protocol

namespace detail {

// The remaining nesting allowance: the depth flag plus one at construction;
// every container begin (and every struct begin that counts) descends, and
// the descend that reaches zero throws the depth-limit error.
class ProtocolBase {
 public:
  ProtocolBase() noexcept {
    const std::int32_t depth = flags::tarn_protocol_max_depth().get();
    // A negative flag allows nothing (not 2^64 levels).
    allowance_ = depth < 0 ? 0 : std::uint64_t(depth) + 1;
  }
  void descend() {
    if (allowance_ == 0 || --allowance_ == 0) [[unlikely]]
      protocol::RpcProtocolError::throwExceededDepthLimit();
  }
  void ascend() noexcept { ++allowance_; }
  std::uint64_t remainingAllowance() const noexcept { return allowance_; }

 private:
  std::uint64_t allowance_;
};

// Throws the truncated-data error unless `n` bytes are left in the cursor.
// Walks the chain only when the current buffer is short, and then only as
// far as the n bytes reach: a long chain of small buffers is not walked to
// its end for every field that crosses one.
inline void requireAvailable(const drosk::io::Cursor& in, std::size_t n) {
  if (in.length() >= n) [[likely]] return;
  if (!in.canAdvance(n)) protocol::RpcProtocolError::throwTruncatedData();
}

// Reads a string body of `length` bytes. The length is checked against the
// bytes actually left before any storage is reserved, so a forged length
// never allocates more than the input holds.
void readStringBody(std::string& out, drosk::io::Cursor& in, std::uint32_t length);

// An empty chain: the input of a reader before setInput().
const drosk::IoChunk& noInput() noexcept;

}  // namespace detail

namespace detail {
inline void checkSkipDepth(std::uint32_t depth) {
  const std::int32_t max = flags::tarn_protocol_max_depth().get();
  if (max <= 0 || depth >= std::uint32_t(max)) protocol::RpcProtocolError::throwExceededDepthLimit();
}
}  // namespace detail

template <class Reader>
void skip_n(Reader& in, std::uint32_t count, std::initializer_list<protocol::FieldTypeCode> types,
            std::uint32_t depth);

// Skips one value of wire type `type` with everything nested in it. Depth is
// the caller's nesting level (generated code passes 0).
template <class Reader>
void skip(Reader& in, protocol::FieldTypeCode type, std::uint32_t depth = 0) {
  using protocol::FieldTypeCode;
  detail::checkSkipDepth(depth);
  switch (type) {
    case FieldTypeCode::Struct: {
      std::string name;
      in.readStructBegin(name);
      for (;;) {
        FieldTypeCode ft;
        std::int16_t id;
        in.readFieldBegin(name, ft, id);
        if (ft == FieldTypeCode::Stop) break;
        skip(in, ft, depth + 1);
        in.readFieldEnd();
      }
      in.readStructEnd();
      return;
    }
    case FieldTypeCode::Map: {
      FieldTypeCode k, v;
      std::uint32_t n;
      in.readMapBegin(k, v, n);
      skip_n(in, n, {k, v}, depth + 1);
      in.readMapEnd();
      return;
    }
    case FieldTypeCode::List: {
      FieldTypeCode e;
      std::uint32_t n;
      in.readListBegin(e, n);
      skip_n(in, n, {e}, depth + 1);
      in.readListEnd();
      return;
    }
    case FieldTypeCode::Set: {
      FieldTypeCode e;
      std::uint32_t n;
      in.readSetBegin(e, n);
      skip_n(in, n, {e}, depth + 1);
      in.readSetEnd();
      return;
    }
    default:
      if (!in.skipScalar(type)) protocol::RpcProtocolError::throwInvalidSkipType(std::uint8_t(type));
      return;
  }
}

// Skips `count` repetitions of the value sequence `types` (one element type
// for a list or set, key and value types for a map). Containers of
// fixed-size elements are stepped over in one advance.
template <class Reader>
void skip_n(Reader& in, std::uint32_t count, std::initializer_list<protocol::FieldTypeCode> types,
            std::uint32_t depth) {
  detail::checkSkipDepth(depth);
  std::uint64_t unit = 0;
  bool fixed = true;
  for (auto t : types) {
    const std::uint32_t s = Reader::fixedSize(t);
    if (s == 0) {
      fixed = false;
      break;
    }
    unit += s;
  }
  if (fixed) {
    in.cursor().skip(std::size_t(std::uint64_t(count) * unit));
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i)
    for (auto t : types) skip(in, t, depth + 1);
}

}  // namespace tarn
