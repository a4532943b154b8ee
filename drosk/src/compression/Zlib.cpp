/*
 * Implements zlib, gzip and raw deflate compression as a streaming codec on top of zlib. The
 * constructors check level and options, but the zlib streams are set up only when the first
 * compress or uncompress call needs them. Resetting merely marks both directions, and the next
 * call in a direction does the work. Both directions then share runPasses, which feeds zlib in
 * bounded pieces, moves the caller's ranges forward and asks a small predicate whether the
 * requested operation is complete.
 */
#include "drosk/compression/Zlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "drosk/io/Cursor.h"

namespace drosk::compression {

namespace {
constexpr std::size_t kPassBytes = std::size_t{4} << 20;  // zlib counts in 32 bits

// The named levels are matched first and mapped to 9, 6 and 1; what remains must be a plain zlib
// level from 0 to 9.
int convertLevel(int level) {
  switch (level) {
    case kBestLevel: return 9;
    case kDefaultLevel: return 6;
    case kFastestLevel: return 1;
    default: break;
  }
  if (level < 0 || level > 9) throw std::invalid_argument("ZlibStreamCodec: invalid level: " + std::to_string(level));
  return level;
}

int translateFlush(StreamCodec::FlushOp op) {
  switch (op) {
    case StreamCodec::FlushOp::Continue: return Z_NO_FLUSH;
    case StreamCodec::FlushOp::Flush: return Z_SYNC_FLUSH;
    case StreamCodec::FlushOp::Finish: return Z_FINISH;
  }
  throw std::invalid_argument("ZlibStreamCodec: Invalid flush");
}

int checked(int rc) {
  // Z_BUF_ERROR only says that no progress was possible with the buffers given, so the stream is
  // still usable and the caller may go on. Everything else, including the positive Z_NEED_DICT, is
  // thrown.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
    throw std::runtime_error("ZlibStreamCodec: error: " + std::to_string(rc));
  return rc;
}

CodecType typeOf(const zlib::Options& o) noexcept {
  // Only the full 32 KiB window (15 bits) counts as a listed type; the same format with a smaller
  // window is Unlisted.
  if (o.windowSize != 15) return CodecType::Unlisted;
  if (o.format == zlib::Options::Format::ZlibWrapper) return CodecType::Zlib;
  if (o.format == zlib::Options::Format::GzipWrapper) return CodecType::Gzip;
  return CodecType::Unlisted;
}

const zlib::Options& checkedOptions(const zlib::Options& o) {
  if (o.windowSize < 9 || o.windowSize > 15)
    throw std::invalid_argument("ZlibStreamCodec: invalid windowSize option: " + std::to_string(o.windowSize));
  if (o.memLevel < 1 || o.memLevel > 9)
    throw std::invalid_argument("ZlibStreamCodec: invalid memLevel option: " + std::to_string(o.memLevel));
  if (o.strategy < 0 || o.strategy > 4)
    throw std::invalid_argument("ZlibStreamCodec: invalid strategy: " + std::to_string(o.strategy));
  return o;
}

// Passes of at most 4 MiB each way; the caller's op only on the pass that
// holds the rest of the input. Returns whether a pass completed the op.
template <class Step, class Done>
bool runPasses(z_stream& z, ByteRange& input, MutableByteRange& output, StreamCodec::FlushOp op, Step&& step,
               Done&& done) {
  for (;;) {
    // Recomputed on each pass. With 10 MiB of input and enough output the passes take 4, 4 and 2
    // MiB, and only the third carries the caller's op; ending or flushing earlier would cut the
    // stream in the middle of the data.
    const bool last = input.size() <= kPassBytes;
    const auto passOp = last ? op : StreamCodec::FlushOp::Continue;
    const uInt in = uInt(std::min(input.size(), kPassBytes)), out = uInt(std::min(output.size(), kPassBytes));
    // zlib treats a null next_out as a stream error, which checked would throw, so an output range
    // without memory is reported as not completed.
    if (output.data() == nullptr) return false;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = in;
    z.next_out = output.data();
    z.avail_out = out;
    const int rc = checked(step(translateFlush(passOp)));
    const uInt consumed = in - z.avail_in, produced = out - z.avail_out;
    input.advance(consumed);
    output.advance(produced);
    // Asked before the test for empty ranges, since the pass that uses up the last input or output
    // byte may also be the one that completes the op.
    if (done(rc, passOp, z.avail_in == 0 && z.avail_out > 0)) return true;
    // The last condition stops the loop when zlib neither read nor wrote anything, which would
    // otherwise repeat for ever.
    if (input.empty() || output.empty() || (consumed == 0 && produced == 0)) return false;
  }
}
}  // namespace

namespace zlib {
Options defaultZlibOptions() noexcept { return {}; }
Options defaultGzipOptions() noexcept { return {Options::Format::GzipWrapper, 15, 8, 0}; }
std::unique_ptr<Codec> getCodec(Options options, int level) { return std::make_unique<ZlibStreamCodec>(options, level); }
std::unique_ptr<StreamCodec> getStreamCodec(Options options, int level) {
  return std::make_unique<ZlibStreamCodec>(options, level);
}
}  // namespace zlib

// Kept behind a pointer because zlib's internal state points back to its z_stream, which therefore
// must stay at one address. The ready flags record which stream was initialised, so that only
// those are ended.
struct ZlibStreamCodec::Streams {
  z_stream deflater{};
  z_stream inflater{};
  bool deflaterReady = false;
  bool inflaterReady = false;
  ~Streams() {
    if (deflaterReady) deflateEnd(&deflater);
    if (inflaterReady) inflateEnd(&inflater);
  }
};

ZlibStreamCodec::ZlibStreamCodec(zlib::Options options, int level)
    : StreamCodec(typeOf(options)),
      options_(options),
      level_(convertLevel(level)),
      streams_(std::make_unique<Streams>()) {
  checkedOptions(options_);
}

ZlibStreamCodec::ZlibStreamCodec(CodecType type, int level)
    : ZlibStreamCodec(type == CodecType::Gzip ? zlib::defaultGzipOptions() : zlib::defaultZlibOptions(), level) {
  // Runs after the delegated constructor has built a complete object, so a throw here still runs
  // the destructor.
  if (type != CodecType::Zlib && type != CodecType::Gzip)
    throw std::invalid_argument("ZlibStreamCodec: invalid type: " + std::to_string(static_cast<int>(type)));
}

ZlibStreamCodec::~ZlibStreamCodec() = default;

// zlib encodes the wrapper in the window bits: with 15, raw deflate is -15, gzip 31 and the zlib
// wrapper 15. DetectWrapper has no meaning when compressing and falls to the zlib wrapper.
int ZlibStreamCodec::deflateWindowBits() const noexcept {
  switch (options_.format) {
    case zlib::Options::Format::RawDeflate: return -options_.windowSize;
    case zlib::Options::Format::GzipWrapper: return options_.windowSize + 16;
    default: return options_.windowSize;
  }
}

int ZlibStreamCodec::inflateWindowBits() const noexcept {
  switch (options_.format) {
    // Adding 32 makes inflate recognise a zlib or gzip header by itself.
    case zlib::Options::Format::DetectWrapper: return options_.windowSize + 32;
    case zlib::Options::Format::RawDeflate: return -options_.windowSize;
    case zlib::Options::Format::GzipWrapper: return options_.windowSize + 16;
    default: return options_.windowSize;
  }
}

bool ZlibStreamCodec::canUncompress(const IoChunk* data, std::optional<std::uint64_t>) const {
  if (type() == CodecType::Gzip) return detail::dataStartsWithLE(data, 0x8B1F, 2);
  if (type() != CodecType::Zlib) return false;
  io::Cursor c(data);
  std::uint8_t header[2];
  if (c.pullAtMost(header, 2) != 2) return false;
  // A zlib header names deflate in its low four bits and is, read as a big-endian number, a
  // multiple of 31: 78 9C is 30876, or 31 * 996.
  return (header[0] & 0x0F) == Z_DEFLATED && (header[0] * 256u + header[1]) % 31 == 0;
}

std::vector<std::string> ZlibStreamCodec::validPrefixes() const {
  if (type() == CodecType::Gzip) return {std::string("\x1f\x8b", 2)};
  if (type() != CodecType::Zlib) return {};
  std::vector<std::string> out;
  for (unsigned window = 0; window < 16; ++window) {
    const unsigned cmf = (window << 4) | Z_DEFLATED;
    for (unsigned upper = 0; upper < 8; ++upper) {
      // Check bits making CMF * 256 + FLG a multiple of 31; 0 and 31 both
      // qualify when the rest already is one, the larger listed first.
      const unsigned base = upper << 5;
      // For cmf 0x78 and upper 4 the remainder is 3, so check is 28 and the prefix is 78 9C. For
      // upper 1 the remainder is 0, so both 78 3F and 78 20 are listed.
      const unsigned check = (31 - (cmf * 256 + base) % 31) % 31;
      if (check == 0) out.push_back({char(cmf), char(base | 31)});
      out.push_back({char(cmf), char(base | check)});
    }
  }
  return out;
}

std::uint64_t ZlibStreamCodec::doMaxCompressedLength(std::uint64_t n) const {
  // Without a stream, deflateBound assumes the 6-byte zlib wrapper; gzip's header and trailer take
  // 18 bytes, hence the extra 12.
  return deflateBound(nullptr, uLong(n)) + (options_.format == zlib::Options::Format::GzipWrapper ? 12 : 0);
}

void ZlibStreamCodec::doResetStream() { deflateResetNeeded_ = inflateResetNeeded_ = true; }

bool ZlibStreamCodec::doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  // Called only for its check: an invalid op throws before any stream state changes.
  translateFlush(op);
  z_stream& z = streams_->deflater;
  if (deflateResetNeeded_) {
    if (streams_->deflaterReady) {
      // A reset keeps the level and options and reuses zlib's memory. If it fails, the stream is
      // ended and marked not ready while the reset flag stays set, so the next call starts with a
      // fresh initialisation.
      if (const int rc = deflateReset(&z); rc != Z_OK) {
        deflateEnd(&z);
        streams_->deflaterReady = false;
        throw std::runtime_error("ZlibStreamCodec: deflateReset error: " + std::to_string(rc));
      }
    } else {
      // Zeroed allocator fields make zlib use its default allocation functions.
      z = {};
      if (const int rc = deflateInit2(&z, level_, Z_DEFLATED, deflateWindowBits(), options_.memLevel,
                                      options_.strategy);
          rc != Z_OK)
        throw std::runtime_error("ZlibStreamCodec: deflateInit error: " + std::to_string(rc));
      streams_->deflaterReady = true;
    }
    deflateResetNeeded_ = false;
  }
  return runPasses(
      z, input, output, op, [&](int flush) { return deflate(&z, flush); },
      [](int rc, FlushOp passOp, bool drainedWithRoom) {
        switch (passOp) {
          case FlushOp::Finish: return rc == Z_STREAM_END;
          // A flush is complete only if zlib took all input and still had output room; a full
          // buffer may mean that more is pending.
          case FlushOp::Flush: return drainedWithRoom;
          case FlushOp::Continue: break;
        }
        return false;
      });
}

// Completion means the end of the compressed stream, whatever op was passed. Bytes after that end
// stay in input, because the range advances only by what inflate consumed.
bool ZlibStreamCodec::doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  translateFlush(op);
  z_stream& z = streams_->inflater;
  if (inflateResetNeeded_) {
    if (streams_->inflaterReady) {
      if (const int rc = inflateReset(&z); rc != Z_OK) {
        inflateEnd(&z);
        streams_->inflaterReady = false;
        throw std::runtime_error("ZlibStreamCodec: inflateReset error: " + std::to_string(rc));
      }
    } else {
      z = {};
      if (const int rc = inflateInit2(&z, inflateWindowBits()); rc != Z_OK)
        throw std::runtime_error("ZlibStreamCodec: inflateInit error: " + std::to_string(rc));
      streams_->inflaterReady = true;
    }
    inflateResetNeeded_ = false;
  }
  return runPasses(
      z, input, output, op, [&](int flush) { return inflate(&z, flush); },
      [](int rc, FlushOp, bool) { return rc == Z_STREAM_END; });
}

}  // namespace drosk::compression
