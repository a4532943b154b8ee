// The compressor's frames as a StreamCodec: the codec borrows its encoder
// and decoder contexts from the process-wide pools for one stream at a time.
#pragma once

#include <memory>

#include "drosk/compression/CompressionContextPoolSingletons.h"
#include "drosk/compression/Codec.h"

namespace drosk::compression {

// A codec level for the Brisk type: best 19, default and fastest 1, 1 to
// 22 unchanged; anything else throws std::invalid_argument.
int briskConvertLevel(int level);

namespace brisk {

// The same for the BriskFast type: best and default -1, fastest -5, a
// positive n gives -n; 0 and other negatives throw.
int briskFastConvertLevel(int level);

struct Options {
  explicit Options(int level);
  Options(Options&& other) noexcept;
  Options& operator=(Options&& other) noexcept;
  ~Options();

  // Sets one encoder parameter; setting the level changes `level` too.
  void set(::brisk::BRISK_cParameter param, unsigned value);

  ::brisk::BRISK_Compressor_params* params = nullptr;
  std::size_t maxWindowSize = 0;  // 0: the decoder's default
  int level = 0;

 private:
  void freeCompressorParams() noexcept;
};

std::unique_ptr<Codec> getCodec(Options options);
std::unique_ptr<StreamCodec> getStreamCodec(Options options);

}  // namespace brisk

// Factory entries: Brisk converts the level with briskConvertLevel,
// BriskFast with briskFastConvertLevel; the codec's type follows from the
// converted level (BriskFast for 0 and below).
std::unique_ptr<Codec> getBriskCodec(int level, CodecType type);
std::unique_ptr<StreamCodec> getBriskStreamCodec(int level, CodecType type);
std::unique_ptr<Codec> getBriskFastCodec(int level, CodecType type);
std::unique_ptr<StreamCodec> getBriskFastStreamCodec(int level, CodecType type);

class BriskFramedCodec final : public StreamCodec {
 public:
  explicit BriskFramedCodec(brisk::Options options);
  ~BriskFramedCodec() override;

  std::vector<std::string> validPrefixes() const override;
  using Codec::canUncompress;
  bool canUncompress(const IoChunk* data,
                     std::optional<std::uint64_t> uncompressedLength = std::nullopt) const override;
  int level() const noexcept { return options_.level; }

 private:
  bool doNeedsUncompressedLength() const override { return false; }
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override;
  std::optional<std::uint64_t> doGetUncompressedLength(const IoChunk* data,
                                                       std::optional<std::uint64_t> given) const override;
  void doResetStream() override;
  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) override;
  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) override;

  brisk::Options options_;
  contexts::BRISK_Compressor_Ref encoder_;
  contexts::BRISK_Decompressor_Ref decoder_;
};

}  // namespace drosk::compression
