// Whole values to bytes and back with one protocol: a struct's `write` into
// a fresh queue, or its read from a chain or a byte string.
//
// Serializing writes with a writer that may share externally owned buffers
// (large binaries held as chains are linked, not copied) and grows its
// output by at most 16320 bytes at a time. Reading copies (the result owns
// everything) unless the caller asks to share the input's buffers, and checks what the input holds as every reader does; the
// protocol errors of the reader propagate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

namespace tarn {

template <class Reader, class Writer>
struct Serializer {
  // Appends the encoding of `obj` to `out`.
  template <class T>
  static void serialize(const T& obj, drosk::IoChunkQueue* out) {
    Writer w(ExternalBufferSharing::SHARE);
    w.setOutput(out, 16320);
    obj.write(w);
  }
  // Appends the encoding of `obj` to `out`.
  template <class T>
  static void serialize(const T& obj, std::string* out) {
    drosk::IoChunkQueue q(drosk::IoChunkQueue::cacheChainLength());
    serialize(obj, &q);
    q.appendToString(*out);
  }
  template <class String = std::string, class T>
  static String serialize(const T& obj) {
    String out;
    serialize(obj, &out);
    return out;
  }

  // Reads one value from the front of `chain` (not null) into `obj`;
  // returns the bytes consumed. With SHARE, binaries read into chains share
  // the input's buffers (which must then outlive them); COPY copies them.
  template <class T>
  static std::uint64_t deserialize(const drosk::IoChunk* chain, T& obj, ExternalBufferSharing sharing) {
    Reader r(sharing);
    r.setInput(chain);
    if constexpr (requires { obj.readUncounted(r); }) obj.readUncounted(r);
    else obj.read(r);
    return r.cursor().getCurrentPosition();
  }
  template <class T>
  static std::size_t deserialize(const drosk::IoChunk* chain, T& obj) {
    return std::size_t(deserialize(chain, obj, ExternalBufferSharing::COPY));
  }
  template <class T>
  static std::size_t deserialize(std::string_view bytes, T& obj) {
    const drosk::IoChunk chunk = drosk::IoChunk::wrapBufferAsValue(bytes.data(), bytes.size());
    return deserialize(&chunk, obj);
  }
  template <class T>
  static T deserialize(std::string_view bytes) {
    T obj;
    deserialize(bytes, obj);
    return obj;
  }
};

using CompactSerializer = Serializer<CompactWireReader, CompactWireWriter>;
using BinarySerializer = Serializer<BinaryWireReader, BinaryWireWriter>;

}  // namespace tarn
