// Deflate data in the zlib (RFC 1950) and gzip (RFC 1952) wrappings, as a
// StreamCodec over the zlib library, with a 32 KiB window.
#pragma once

#include <memory>

#include "drosk/compression/Codec.h"

namespace drosk::compression {

class ZlibStreamCodec final : public StreamCodec {
 public:
  // `type` is Zlib or Gzip; `level` 0 to 9 or a level constant (fastest 1,
  // default 6, best 9). Anything else: std::invalid_argument.
  ZlibStreamCodec(CodecType type, int level = kDefaultLevel);
  ~ZlibStreamCodec() override;

  // zlib: the header's method is deflate and its check bits hold; gzip: the
  // two magic bytes.
  bool canUncompress(const IoChunk* data,
                     std::optional<std::uint64_t> uncompressedLength = std::nullopt) const override;
  std::vector<std::string> validPrefixes() const override;

 private:
  struct Streams;

  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override;
  void doResetStream() override;
  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) override;
  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) override;
  int windowBits() const noexcept;

  int level_;
  bool resetNeeded_ = true;
  std::unique_ptr<Streams> streams_;
};

}  // namespace drosk::compression
