/*
 * Checks arguments and limits in the public calls, then passes the work to a codec's do-methods.
 * StreamCodec builds the whole-buffer calls from streaming steps: it resets the stream, walks the
 * input chain, adds output buffers as they fill, and trims the last one. Its state machine fixes
 * which operations may follow each other and stops streams that no longer move. NoCompressionCodec
 * returns a clone of its input. AutoDetectCodec tries its candidates in order and falls back to a
 * terminal codec if it has one.
 */
#include "drosk/compression/Codec.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "drosk/io/Cursor.h"

namespace drosk::compression {

namespace {
// A known size up to 64 MiB gets one buffer; beyond that, output grows in pieces of at most 4 MiB.
constexpr std::uint64_t kMaxSingleBuffer = std::uint64_t{64} << 20;
constexpr std::uint64_t kGrowthStep = std::uint64_t{4} << 20;
constexpr std::uint64_t kMinUncompressStep = std::uint64_t{128} << 10;

[[noreturn]] void throwNullData() { throw std::invalid_argument("Codec: data must not be nullptr"); }
[[noreturn]] void throwInvalidLength() { throw std::runtime_error("Codec: invalid uncompressed length"); }

// The output of one chain-form call: buffers whose bytes are filled in order
// through `range`, the unfilled part of the last one.
struct OutputChain {
  std::unique_ptr<IoChunk> head;
  MutableByteRange range;
  std::uint64_t produced = 0;  // bytes of every buffer but the unfilled range

  // Call only when range is empty, since it is replaced and a gap would remain in the output. The
  // caller adds n to produced, which thus totals all buffers: two of 4 MiB with 1 MiB unfilled
  // make filled() 7 MiB.
  void add(std::uint64_t n) {
    auto b = IoChunk::create(n);
    // The whole buffer counts as data from the start, which is why finish has to trim.
    b->append(n);
    range = MutableByteRange(b->writableData(), n);
    if (head) head->appendToChain(std::move(b));
    else head = std::move(b);
  }
  std::uint64_t filled() const noexcept { return produced - range.size(); }
  // Cuts the unfilled part; a step buffer that got nothing is dropped.
  std::unique_ptr<IoChunk> finish() {
    // The chain is circular, so head->prev() is the last buffer, the one range points into. The
    // head itself stays even when empty, so there is a result to return.
    head->prev()->trimEnd(range.size());
    while (head->isChained() && head->prev()->length() == 0) head->prev()->unlink();
    return std::move(head);
  }
};

// Walks the input chain one element at a time.
struct InputChain {
  explicit InputChain(const IoChunk* data) noexcept : head(data), current(data), range(data->byteRange()) {}
  bool atLast() const noexcept { return current->next() == head; }
  // Steps over used-up and empty elements while later ones exist.
  void refill() noexcept {
    // Stops at the last element even if that is empty, so atLast, once true, stays true.
    while (range.empty() && !atLast()) {
      current = current->next();
      range = current->byteRange();
    }
  }
  bool exhausted() noexcept {
    refill();
    return range.empty();
  }
  const IoChunk* head;
  const IoChunk* current;
  ByteRange range;
};
}  // namespace

// ---- Codec -------------------------------------------------------------------

void Codec::throwOverLimit() { throw UncompressedLimitError(); }

std::unique_ptr<IoChunk> Codec::compress(const IoChunk* data) {
  if (!data) throwNullData();
  if (data->computeChainDataLength() > doMaxUncompressedLength())
    throw std::runtime_error("Codec: uncompressed length too large");
  return doCompress(data);
}

std::string Codec::compress(StringPiece data) {
  if (data.size() > doMaxUncompressedLength()) throw std::runtime_error("Codec: uncompressed length too large");
  return doCompressString(ByteRange(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Shared by the chain and string forms. A length is checked even for empty data, which accepts
// none or 0, and a codec that needs a length insists on it there too. Exceeding the caller's limit
// is reported by its own exception type, unlike a length the codec cannot handle.
void Codec::checkUncompressArguments(bool empty, std::optional<std::uint64_t> length) const {
  if (length && *length > doMaxUncompressedLength()) throw std::runtime_error("Codec: uncompressed length too large");
  if (!length && doNeedsUncompressedLength()) throw std::invalid_argument("Codec: uncompressed length required");
  if (empty && length && *length != 0) throwInvalidLength();
  if (length && *length > uncompressedLimit_) throwOverLimit();
}

std::unique_ptr<IoChunk> Codec::uncompress(const IoChunk* data, std::optional<std::uint64_t> length) {
  if (!data) throwNullData();
  const bool empty = data->empty();
  checkUncompressArguments(empty, length);
  // Empty data gives an empty result without reaching the codec.
  if (empty) return IoChunk::create(0);
  return doUncompress(data, length);
}

std::string Codec::uncompress(StringPiece data, std::optional<std::uint64_t> length) {
  checkUncompressArguments(data.empty(), length);
  if (data.empty()) return std::string();
  return doUncompressString(ByteRange(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), length);
}

bool Codec::canUncompress(const IoChunk*, std::optional<std::uint64_t>) const { return false; }

std::optional<std::uint64_t> Codec::getUncompressedLength(const IoChunk* data,
                                                          std::optional<std::uint64_t> length) const {
  if (!data) throwNullData();
  if (data->computeChainDataLength() == 0) {
    if (length && *length != 0) throw std::runtime_error("Invalid uncompressed length");
    return 0;
  }
  return doGetUncompressedLength(data, length);
}

bool Codec::canUncompress(StringPiece data, std::optional<std::uint64_t> length) const {
  const IoChunk chunk = IoChunk::wrapBufferAsValue(data.data(), data.size());
  return canUncompress(&chunk, length);
}

std::optional<std::uint64_t> Codec::getUncompressedLength(StringPiece data,
                                                          std::optional<std::uint64_t> length) const {
  const IoChunk chunk = IoChunk::wrapBufferAsValue(data.data(), data.size());
  return getUncompressedLength(&chunk, length);
}

// A codec that cannot read a size from its data passes on the caller's value, which may be absent.
std::optional<std::uint64_t> Codec::doGetUncompressedLength(const IoChunk*,
                                                            std::optional<std::uint64_t> length) const {
  return length;
}

std::string Codec::doCompressString(ByteRange data) {
  IoChunk in = IoChunk::wrapBufferAsValue(data.data(), data.size());
  return doCompress(&in)->to<std::string>();
}

std::string Codec::doUncompressString(ByteRange data, std::optional<std::uint64_t> length) {
  IoChunk in = IoChunk::wrapBufferAsValue(data.data(), data.size());
  // Runs the chain form on a one-element chain and turns the result into a string.
  return doUncompress(&in, length)->to<std::string>();
}

// ---- StreamCodec ---------------------------------------------------------------

void StreamCodec::resetStream(std::optional<std::uint64_t> length) {
  state_ = State::Idle;
  uncompressedLength_ = length ? Optional<std::uint64_t>(*length) : Optional<std::uint64_t>();
  progressMade_ = true;
  doResetStream();
}

void StreamCodec::requireState(State required) const {
  if (state_ != required)
    throw std::logic_error("Codec: state is " + std::to_string(static_cast<std::uint32_t>(state_)) +
                           "; expected state " + std::to_string(static_cast<std::uint32_t>(required)));
}

// Tolerates one step in which neither range moved and throws on the second in a row. Moved, still,
// moved, still passes; moved, still, still throws on the third call. This keeps a caller from
// looping forever on a stalled stream.
void StreamCodec::noteProgress(bool moved, const char* message) {
  if (moved) {
    progressMade_ = true;
  } else if (!progressMade_) {
    throw std::runtime_error(message);
  } else {
    progressMade_ = false;
  }
}

// Returns true when a flush or the stream is complete. A Flush or Finish once begun must be
// repeated with the same operation until then; switching in between fails in requireState. A
// completed flush returns to Compressing, a completed finish goes to Ended.
bool StreamCodec::compressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  // Finishing at once with no input contradicts a nonzero length set in resetStream; the test
  // further down catches the reverse, data for a stream declared empty.
  if (state_ == State::Idle && op == FlushOp::Finish && input.empty() && uncompressedLength_ &&
      *uncompressedLength_ != 0)
    throwInvalidLength();
  if (!uncompressedLength_ && doNeedsDataLength()) throw std::runtime_error("Codec: uncompressed length required");
  if (state_ == State::Idle && !input.empty() && uncompressedLength_ && *uncompressedLength_ == 0)
    throwInvalidLength();
  switch (op) {
    case FlushOp::Continue:
      if (state_ == State::Idle) state_ = State::Compressing;
      requireState(State::Compressing);
      break;
    case FlushOp::Flush:
      if (state_ == State::Idle || state_ == State::Compressing) state_ = State::Flushing;
      requireState(State::Flushing);
      break;
    case FlushOp::Finish:
      if (state_ == State::Idle || state_ == State::Compressing) state_ = State::Finishing;
      requireState(State::Finishing);
      break;
  }
  // The step shortens both ranges, so their old sizes are kept to tell whether it moved.
  const std::size_t in = input.size(), out = output.size();
  if (doCompressStream(input, output, op)) {
    progressMade_ = true;
    if (state_ == State::Finishing) state_ = State::Ended;
    else if (state_ == State::Flushing) state_ = State::Compressing;
    return true;
  }
  noteProgress(input.size() != in || output.size() != out, "Codec: No forward progress made");
  return false;
}

bool StreamCodec::uncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  if (state_ == State::Idle) {
    // No input before the start counts as a complete empty stream, unless a nonzero length was
    // set: with length 10 the answer is false. The state stays Idle, so data may still follow.
    if (input.empty()) return !uncompressedLength_ || *uncompressedLength_ == 0;
    state_ = State::Uncompressing;
  }
  requireState(State::Uncompressing);
  const std::size_t in = input.size(), out = output.size();
  if (doUncompressStream(input, output, op)) {
    progressMade_ = true;
    state_ = State::Ended;
    return true;
  }
  noteProgress(input.size() != in || output.size() != out, "Codec: no forward progress made");
  return false;
}

std::unique_ptr<IoChunk> StreamCodec::doCompress(const IoChunk* data) {
  const std::uint64_t n = data->computeChainDataLength();
  resetStream(n);
  const std::uint64_t bound = doMaxCompressedLength(n);
  OutputChain out;
  // If the worst case fits into 64 MiB, one buffer holds all and the loop adds none. A bound of
  // 100 MiB starts with 4 MiB and grows by 4 MiB instead.
  out.add(bound <= kMaxSingleBuffer ? bound : kGrowthStep);
  out.produced = out.range.size();
  InputChain in(data);
  for (;;) {
    in.refill();
    if (out.range.empty()) {
      out.add(kGrowthStep);
      out.produced += kGrowthStep;
    }
    // Finish is used only on the last element. As the walk never leaves that one, the operation
    // cannot fall back to Continue, which the state machine would refuse.
    const FlushOp op = in.atLast() ? FlushOp::Finish : FlushOp::Continue;
    // A true result ends the loop only for Finish; on the last element the step repeats, with new
    // buffers if needed, until the codec has written everything.
    if (compressStream(in.range, out.range, op) && op == FlushOp::Finish) break;
  }
  return out.finish();
}

std::unique_ptr<IoChunk> StreamCodec::doUncompress(const IoChunk* data, std::optional<std::uint64_t> given) {
  const std::uint64_t compressed = data->computeChainDataLength();
  // Four times the input, but between 512 KiB and 4 MiB: 1000 bytes give 512 KiB, 300 KiB give
  // 1200 KiB, 2 MiB give 4 MiB.
  const std::uint64_t step = std::min(4 * std::max(kMinUncompressStep, compressed), kGrowthStep);
  const std::optional<std::uint64_t> length = getUncompressedLength(data, given);
  const std::uint64_t limit = uncompressedLimit();
  // A length claimed by the data counts like a given one: nothing is
  // allocated for a claim beyond the limit.
  if (length && *length > limit) throwOverLimit();
  // From here a length found in the data binds the stream just as one given by the caller does.
  resetStream(length);
  OutputChain out;
  // A length of 0 gives an empty first buffer; the loop then adds a real one if the limit allows,
  // so the codec has room to work.
  std::uint64_t first = length && *length <= kMaxSingleBuffer ? *length : step;
  first = std::min(first, limit);
  out.add(first);
  out.produced = first;
  InputChain in(data);
  for (;;) {
    in.refill();
    if (out.range.empty() && out.produced < limit) {
      // The buffers together never exceed the limit: with a limit of 10 MiB and a step of 4 MiB
      // they are 4, 4 and 2 MiB.
      const std::uint64_t n = std::min(step, limit - out.produced);
      out.add(n);
      out.produced += n;
    }
    const FlushOp op = in.atLast() ? FlushOp::Finish : FlushOp::Continue;
    // Once the limit is filled, steps still run with an empty output range, so that a stream
    // ending exactly there can read its last bytes and finish.
    const std::size_t before = in.range.size();
    // Input cut short while output has room does not loop forever: after two steps without
    // movement uncompressStream throws.
    if (uncompressStream(in.range, out.range, op)) break;
    // At the limit with no room left, a step that consumes nothing wants to
    // write more.
    if (out.range.empty() && out.produced >= limit && in.range.size() == before) throwOverLimit();
  }
  // Whatever follows the end of the stream, in this element or a later one.
  if (!in.exhausted()) throw std::runtime_error("Codec: Junk after end of data");
  auto result = out.finish();
  // The codec may have ended early or late compared with the length, so the real size is compared
  // at the end.
  if (length && *length != result->computeChainDataLength()) throwInvalidLength();
  return result;
}

// ---- NoCompressionCodec --------------------------------------------------------------

NoCompressionCodec::NoCompressionCodec(int level, CodecType type) : Codec(type) {
  // Positive levels are refused, as are those below kBestLevel.
  if (level < kBestLevel || level > 0)
    throw std::invalid_argument("NoCompressionCodec: invalid level " + std::to_string(level));
}

std::unique_ptr<Codec> NoCompressionCodec::create(int level, CodecType type) {
  return std::make_unique<NoCompressionCodec>(level, type);
}

std::unique_ptr<IoChunk> NoCompressionCodec::doCompress(const IoChunk* data) { return data->clone(); }

std::unique_ptr<IoChunk> NoCompressionCodec::doUncompress(const IoChunk* data, std::optional<std::uint64_t> length) {
  // The result is the input itself, so any other length must be wrong.
  if (length && *length != data->computeChainDataLength())
    throw std::runtime_error("NoCompressionCodec: invalid uncompressed length");
  return data->clone();
}

// ---- AutoDetectCodec -----------------------------------------------------------------

AutoDetectCodec::AutoDetectCodec(std::vector<std::unique_ptr<Codec>> candidates, std::unique_ptr<Codec> terminal)
    : Codec(CodecType::Unlisted), candidates_(std::move(candidates)), terminal_(std::move(terminal)) {
  if (terminal_) {
    // The codec that will take the data is not known until doUncompress, so a length is needed as
    // soon as one codec needs it. The maximum is the largest of all; the chosen codec then applies
    // its own in its uncompress.
    needsUncompressedLength_ = terminal_->needsUncompressedLength();
    maxUncompressedLength_ = terminal_->maxUncompressedLength();
  }
  for (const auto& c : candidates_) {
    needsUncompressedLength_ = needsUncompressedLength_ || c->needsUncompressedLength();
    maxUncompressedLength_ = std::max(maxUncompressedLength_, c->maxUncompressedLength());
  }
}

// The terminal codec is not asked: true means that a candidate recognised the data, though
// doUncompress may accept more.
bool AutoDetectCodec::canUncompress(const IoChunk* data, std::optional<std::uint64_t> length) const {
  return std::any_of(candidates_.begin(), candidates_.end(),
                     [&](const auto& c) { return c->canUncompress(data, length); });
}

// Keeps the candidates' order and lists a shared prefix once.
std::vector<std::string> AutoDetectCodec::validPrefixes() const {
  std::vector<std::string> out;
  for (const auto& c : candidates_)
    for (auto& p : c->validPrefixes())
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  return out;
}

std::unique_ptr<IoChunk> AutoDetectCodec::doCompress(const IoChunk*) {
  throw std::runtime_error("Auto-detecting codec: compress() is not available.");
}

std::uint64_t AutoDetectCodec::doMaxCompressedLength(std::uint64_t) const {
  throw std::runtime_error("Auto-detecting codec: maxCompressedLength() is not available.");
}

std::unique_ptr<IoChunk> AutoDetectCodec::uncompressWith(Codec& codec, const IoChunk* data,
                                                         std::optional<std::uint64_t> length) {
  // The limit set on this codec replaces the chosen codec's own and stays set there. Without it a
  // candidate would work under a different limit than the caller asked for.
  codec.setUncompressedLimit(uncompressedLimit());
  return codec.uncompress(data, length);
}

// The first candidate that claims the data decides. If it then fails, later candidates are not
// tried: the terminal codec gets the same data from the start, or the exception goes to the
// caller.
std::unique_ptr<IoChunk> AutoDetectCodec::doUncompress(const IoChunk* data, std::optional<std::uint64_t> length) {
  for (const auto& candidate : candidates_) {
    try {
      if (candidate->canUncompress(data, length)) return uncompressWith(*candidate, data, length);
    } catch (const std::exception&) {
      // The candidate's own exception goes on, text and all, unless the
      // terminal codec can take over.
      if (!terminal_) throw;
      return uncompressWith(*terminal_, data, length);
    }
  }
  if (terminal_) return uncompressWith(*terminal_, data, length);
  throw std::runtime_error("Auto-detecting codec: no candidate codec recognises the data");
}

// ---- detection ---------------------------------------------------------------------------

bool detail::dataStartsWithLE(const IoChunk* data, std::uint32_t prefix, std::size_t n) {
  io::Cursor c(data);
  std::uint32_t v;
  if (n <= 2) {
    std::uint16_t v16;
    if (!c.tryRead(v16)) return false;
    v = v16;
  } else if (!c.tryRead(v)) {
    return false;
  }
  // On a big-endian machine a 16-bit 0x1234 becomes 0x34120000 when swapped, and the shift by 16
  // brings it down to 0x3412.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v) >> (n <= 2 ? 16 : 0);
  // For n = 3 the mask is 0xFFFFFF. Four bytes are handled apart, because shifting a 32-bit value
  // by 32 is undefined.
  const std::uint32_t mask = n >= 4 ? ~std::uint32_t{0} : (std::uint32_t{1} << (8 * n)) - 1;
  return (v & mask) == (prefix & mask);
}

}  // namespace drosk::compression
