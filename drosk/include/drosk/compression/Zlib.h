// Deflate data in the zlib (RFC 1950), gzip (RFC 1952) and raw (RFC 1951)
// wrappings, as a StreamCodec over the zlib library.
#pragma once

#include <memory>

#include "drosk/compression/Codec.h"

namespace drosk::compression {

namespace zlib {

struct Options {
  enum class Format : std::int32_t { ZlibWrapper = 0, GzipWrapper = 1, RawDeflate = 2, DetectWrapper = 3 };
  Format format = Format::ZlibWrapper;
  std::int32_t windowSize = 15;  // log2 of the window, 9 to 15
  std::int32_t memLevel = 8;     // 1 to 9
  std::int32_t strategy = 0;     // default, filtered, Huffman only, run-length, fixed
};

Options defaultZlibOptions() noexcept;
Options defaultGzipOptions() noexcept;

std::unique_ptr<Codec> getCodec(Options options, int level = kDefaultLevel);
std::unique_ptr<StreamCodec> getStreamCodec(Options options, int level = kDefaultLevel);

}  // namespace zlib

class ZlibStreamCodec final : public StreamCodec {
 public:
  // `level` 0 to 9 or a level constant (fastest 1, default 6, best 9);
  // bad levels and options throw std::invalid_argument. The type is Zlib
  // or Gzip for those wrappings with a 32 KiB window, else Unlisted.
  explicit ZlibStreamCodec(zlib::Options options, int level = kDefaultLevel);
  // The default options of a type (Zlib or Gzip).
  explicit ZlibStreamCodec(CodecType type, int level = kDefaultLevel);
  ~ZlibStreamCodec() override;

  std::vector<std::string> validPrefixes() const override;
  using Codec::canUncompress;
  // zlib: the header's method is deflate and its check bits hold; gzip: the
  // two magic bytes; other configurations recognise nothing.
  bool canUncompress(const IoChunk* data,
                     std::optional<std::uint64_t> uncompressedLength = std::nullopt) const override;
  const zlib::Options& options() const noexcept { return options_; }

 private:
  struct Streams;

  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override;
  void doResetStream() override;
  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) override;
  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) override;
  int deflateWindowBits() const noexcept;
  int inflateWindowBits() const noexcept;

  zlib::Options options_;
  int level_;
  bool deflateResetNeeded_ = true;
  bool inflateResetNeeded_ = true;
  std::unique_ptr<Streams> streams_;
};

}  // namespace drosk::compression
