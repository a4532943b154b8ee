// The frame parser: the read callback of a Rivet connection's socket. It
// cuts the received byte stream into frames by their u24 length prefix and
// hands each frame, without the prefix and as one chain that starts at the
// stream id, to its owner, in stream order, once all its bytes are there.
//
// Three strategies, one per connection, chosen by mode text:
// - "strategy" (the default): reads into a growing queue and splits frames
//   off it without copying; the socket may also hand over whole buffers.
// - "allocating": reads into one contiguous block from a memory resource and
//   hands each frame over in the block it was read into (only bytes that
//   straddle two frames are copied).
// - "aligned": reads each frame piece by piece so that the metadata and the
//   data of REQUEST_RESPONSE and PAYLOAD frames each start a buffer of their
//   own (the request's data after 6 bytes of headroom).
//
// The owner provides `void handleFrame(std::unique_ptr<drosk::IoChunk>)` and
// `void close(drosk::exception_holder)` and is a drosk::GuardedDestructionBase
// (it is guarded while a read is handled). A bad frame (a frame length below
// the 6-byte header, or below 9 plus the metadata length where the parser
// reads that length, a bad type or flags, or anything that handleFrame
// throws) is logged and closes the owner with a RpcTransportError of kind
// UNKNOWN carrying the exception's text; end of stream and read errors close
// it too. After that the parser hands on nothing more. Runs on the owner's
// event-loop thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "drosk/ExceptionHolder.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/IoChunkQueue.h"
#include "drosk/io/async/IoTransport.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/memory/GuardedDestruction.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet {

enum class ParserMode : std::uint8_t { STRATEGY = 0, ALLOCATING = 1, ALIGNED = 2 };

// "strategy", "allocating" or "aligned" (exact); anything else logs a
// warning and gives STRATEGY.
ParserMode stringToMode(std::string_view text);
// The process's default memory resource, taken at first use.
std::pmr::memory_resource* getDefaultAllocator();

namespace detail {
// Throws the bad-frame error for a frame length below the frame header.
void checkFrameLength(std::size_t frameLength);
// Blocks of the allocating strategy: `size` usable bytes, released through
// releaseBlock (the IoChunk free function form) with the resource they came
// from.
std::uint8_t* allocateBlock(std::pmr::memory_resource* resource, std::size_t size);
void releaseBlock(void* block, void* unused) noexcept;
std::size_t blockSize(const std::uint8_t* block) noexcept;
inline std::uint32_t readU24(const std::uint8_t* p) noexcept { return readFrameOrMetadataSize(p[0], p[1], p[2]); }
}  // namespace detail

template <class Owner>
class FrameLengthParserStrategy {
 public:
  static constexpr std::size_t kMinBufferSize = 256;
  static constexpr std::size_t kAllocationSize = 4096;

  explicit FrameLengthParserStrategy(Owner& owner) : owner_(owner) {}

  void getReadBuffer(void** buffer, std::size_t* length) {
    auto [p, n] = queue_.preallocate(3, kAllocationSize);
    *buffer = p;
    *length = n;
  }
  void readDataAvailable(std::size_t n) {
    queue_.markWritten(n);
    buffered_ += n;
    parse(true);
  }
  void readBufferAvailable(std::unique_ptr<drosk::IoChunk> chain) {
    const std::size_t n = chain->computeChainDataLength();
    queue_.append(std::move(chain), true, true);
    buffered_ += n;
    parse(false);
  }

 private:
  void parse(bool preallocate) {
    while (buffered_ >= kFrameLengthFieldSize) {
      if (frameLength_ == 0) {
        std::uint8_t prefix[kFrameLengthFieldSize];
        drosk::io::Cursor cursor(queue_.front());
        cursor.pull(prefix, sizeof prefix);
        frameLength_ = detail::readU24(prefix);
        needed_ = frameLength_ + kFrameLengthFieldSize;
        if (frameLength_ < kFrameHeaderSize) {
          const std::size_t bad = frameLength_;
          reset();
          detail::checkFrameLength(bad);
        }
        if (preallocate) {
          const std::size_t room = queue_.preallocate(0, 0).second;
          if (room < frameLength_ && room < kMinBufferSize) {
            queue_.preallocate(kMinBufferSize, std::max(kAllocationSize, needed_));
          }
        }
      }
      if (buffered_ < needed_) return;
      queue_.trimStart(kFrameLengthFieldSize);
      auto frame = queue_.split(frameLength_);
      buffered_ -= needed_;
      reset();
      owner_.handleFrame(std::move(frame));
    }
  }
  void reset() noexcept { frameLength_ = needed_ = 0; }

  Owner& owner_;
  std::size_t buffered_ = 0;
  std::size_t frameLength_ = 0;
  std::size_t needed_ = 0;
  drosk::IoChunkQueue queue_{drosk::IoChunkQueue::cacheChainLength()};
};

template <class Owner>
class AllocatingParserStrategy {
 public:
  AllocatingParserStrategy(Owner& owner, std::pmr::memory_resource* resource)
      : owner_(owner),
        resource_(resource),
        // Below 3 bytes a buffer could never hold a frame length.
        minBufferSize_(std::size_t(std::max<std::int64_t>(
            3, TARN_FLAG_WRAPPER__rivet_allocating_parser_min_buffer_size().get()))) {}
  ~AllocatingParserStrategy() {
    if (buffer_) detail::releaseBlock(buffer_, nullptr);
  }
  AllocatingParserStrategy(const AllocatingParserStrategy&) = delete;
  AllocatingParserStrategy& operator=(const AllocatingParserStrategy&) = delete;

  void getReadBuffer(void** buffer, std::size_t* length) {
    if (!buffer_) {
      buffer_ = detail::allocateBlock(resource_, minBufferSize_);
      capacity_ = minBufferSize_;
    }
    *buffer = buffer_ + inBuffer_;
    *length = capacity_ - inBuffer_;
  }
  void readDataAvailable(std::size_t n) {
    inBuffer_ += n;
    while (inBuffer_ >= kFrameLengthFieldSize) {
      if (frameLength_ == 0) {
        frameLength_ = detail::readU24(buffer_);
        needed_ = frameLength_ + kFrameLengthFieldSize;
        if (capacity_ < needed_) replaceBuffer(needed_, inBuffer_);
      }
      detail::checkFrameLength(frameLength_);
      if (inBuffer_ < needed_) return;

      std::uint8_t* block = buffer_;
      const std::size_t blockCapacity = capacity_;
      const std::size_t frameLength = frameLength_;
      const std::size_t surplus = inBuffer_ - needed_;
      buffer_ = nullptr;
      capacity_ = inBuffer_ = frameLength_ = needed_ = 0;
      if (surplus > 0) {
        std::size_t nextNeeded = 0;
        if (surplus >= kFrameLengthFieldSize) nextNeeded = detail::readU24(block + frameLength + 3) + 3;
        const std::size_t size = std::max({minBufferSize_, surplus, nextNeeded});
        buffer_ = detail::allocateBlock(resource_, size);
        capacity_ = size;
        std::memcpy(buffer_, block + frameLength + 3, surplus);
        inBuffer_ = surplus;
        if (nextNeeded) {
          frameLength_ = nextNeeded - 3;
          needed_ = nextNeeded;
        }
      }
      auto frame = drosk::IoChunk::takeOwnership(block, blockCapacity, kFrameLengthFieldSize, frameLength,
                                                 &detail::releaseBlock, nullptr);
      owner_.handleFrame(std::move(frame));
    }
  }
  void readBufferAvailable(std::unique_ptr<drosk::IoChunk>) {
    throw std::runtime_error("not implemented - AllocatingParserStrategy doesn't support readBufferAvailable");
  }

 private:
  void replaceBuffer(std::size_t size, std::size_t keep) {
    std::uint8_t* fresh = detail::allocateBlock(resource_, size);
    if (keep) std::memcpy(fresh, buffer_, keep);
    if (buffer_) detail::releaseBlock(buffer_, nullptr);
    buffer_ = fresh;
    capacity_ = size;
  }

  Owner& owner_;
  std::pmr::memory_resource* resource_;
  std::size_t minBufferSize_;
  std::size_t inBuffer_ = 0;
  std::size_t capacity_ = 0;
  std::size_t frameLength_ = 0;
  std::size_t needed_ = 0;
  std::uint8_t* buffer_ = nullptr;
};

template <class Owner>
class AlignedParserStrategy {
 public:
  enum State : std::uint8_t {
    AwaitingHeader = 0,
    AwaitingMetadataLength = 1,
    AwaitingMetadata = 2,
    AwaitingAlignedData = 3,
    AwaitingFrame = 4,
  };
  static constexpr std::size_t kHeaderBytes = 9;
  static constexpr std::size_t kRequestDataHeadroom = 6;

  explicit AlignedParserStrategy(Owner& owner) : owner_(owner), header_(newHeader()) {}

  State state() const noexcept { return state_; }

  void getReadBuffer(void** buffer, std::size_t* length) {
    if (state_ == AwaitingFrame) {
      auto [p, n] = frameQueue_.preallocate(1, due_);
      *buffer = p;
      *length = std::min(n, due_);
      return;
    }
    *buffer = current().writableTail();
    *length = due_;
  }

  void readDataAvailable(std::size_t n) {
    due_ -= n;
    if (state_ == AwaitingFrame) {
      frameQueue_.markWritten(n);
    } else {
      current().append(n);
    }
    while (due_ == 0) advance();
  }

  void readBufferAvailable(std::unique_ptr<drosk::IoChunk>) {
    DROSK_LOG(FATAL) << "readBufferAvailable() not supported";
  }

 private:
  static std::unique_ptr<drosk::IoChunk> newHeader() { return drosk::IoChunk::create(12); }

  drosk::IoChunk& current() noexcept {
    switch (state_) {
      case AwaitingMetadata: return *metadata_;
      case AwaitingAlignedData: return *data_;
      default: return *header_;
    }
  }

  void makeDataBuffer(FrameType type) {
    const std::size_t headroom = type == FrameType::REQUEST_RESPONSE ? kRequestDataHeadroom : 0;
    data_ = drosk::IoChunk::create(dataDue_ + headroom);
    data_->append(headroom);
    data_->trimStart(headroom);
    due_ = dataDue_;
    state_ = AwaitingAlignedData;
  }

  // The current piece is complete: move on, or hand the frame over.
  void advance() {
    switch (state_) {
      case AwaitingHeader: {
        const std::uint8_t* h = header_->data();
        frameLength_ = detail::readU24(h);
        detail::checkFrameLength(frameLength_);
        drosk::io::Cursor cursor(header_.get());
        cursor.skip(kFrameLengthFieldSize + 4);
        const auto [type, flags] = readFrameTypeAndFlagsUnsafe(cursor);
        type_ = type;
        flags_ = flags;
        switch (type) {
          case FrameType::REQUEST_RESPONSE:
          case FrameType::PAYLOAD:
            if (flags.metadata()) {
              if (frameLength_ < kFrameHeaderSize + kMetadataLengthFieldSize) {
                throw std::runtime_error("Frame length " + std::to_string(frameLength_) +
                                         " leaves no room for the metadata length");
              }
              due_ = kMetadataLengthFieldSize;
              state_ = AwaitingMetadataLength;
            } else {
              dataDue_ = frameLength_ - kFrameHeaderSize;
              if (dataDue_ == 0) return submit();
              makeDataBuffer(type);
            }
            return;
          case FrameType::CANCEL:
            if (frameLength_ == kFrameHeaderSize) return submit();
            return awaitFrame();
          case FrameType::RESERVED:
          case FrameType::SETUP:
          case FrameType::KEEPALIVE:
          case FrameType::REQUEST_FNF:
          case FrameType::REQUEST_STREAM:
          case FrameType::REQUEST_CHANNEL:
          case FrameType::REQUEST_N:
          case FrameType::ERROR:
          case FrameType::METADATA_PUSH:
          case FrameType::EXT:
            return awaitFrame();
          default:
            throw std::runtime_error("Parsed unexpected frame type: " + std::to_string(int(type)));
        }
      }
      case AwaitingMetadataLength: {
        const std::size_t metadataLength = detail::readU24(header_->data() + kHeaderBytes);
        if (frameLength_ < kFrameHeaderSize + kMetadataLengthFieldSize + metadataLength) {
          throw std::runtime_error("Metadata length " + std::to_string(metadataLength) +
                                   " is larger than the frame of length " + std::to_string(frameLength_));
        }
        dataDue_ = frameLength_ - kFrameHeaderSize - kMetadataLengthFieldSize - metadataLength;
        metadata_ = drosk::IoChunk::create(metadataLength);
        due_ = metadataLength;
        state_ = AwaitingMetadata;
        return;
      }
      case AwaitingMetadata:
        if (dataDue_ == 0) return submit();
        return makeDataBuffer(type_);
      case AwaitingAlignedData:
        return submit();
      case AwaitingFrame: {
        frameQueue_.trimStart(kFrameLengthFieldSize);
        auto frame = frameQueue_.split(frameLength_);
        rest();
        owner_.handleFrame(std::move(frame));
        return;
      }
    }
  }

  void awaitFrame() {
    frameQueue_.clearAndTryReuseLargestBuffer();
    frameQueue_.append(std::exchange(header_, newHeader()));
    due_ = frameLength_ - kFrameHeaderSize;
    state_ = AwaitingFrame;
    if (due_ == 0) return advance();
    frameQueue_.preallocate(due_, due_);
  }

  void submit() {
    auto frame = std::exchange(header_, newHeader());
    if (metadata_) frame->appendToChain(std::move(metadata_));
    if (data_) frame->appendToChain(std::move(data_));
    frame->trimStart(kFrameLengthFieldSize);
    rest();
    owner_.handleFrame(std::move(frame));
  }

  void rest() noexcept {
    state_ = AwaitingHeader;
    due_ = kHeaderBytes;
    dataDue_ = frameLength_ = 0;
    metadata_.reset();
    data_.reset();
  }

  State state_ = AwaitingHeader;
  Owner& owner_;
  std::size_t due_ = kHeaderBytes;
  std::size_t dataDue_ = 0;
  std::size_t frameLength_ = 0;
  FrameType type_ = FrameType::RESERVED;
  Flags flags_;
  std::unique_ptr<drosk::IoChunk> header_;
  std::unique_ptr<drosk::IoChunk> metadata_;
  std::unique_ptr<drosk::IoChunk> data_;
  drosk::IoChunkQueue frameQueue_{drosk::IoChunkQueue::cacheChainLength()};
};

template <class Owner>
class Parser final : public drosk::IoReader::ReadCallback {
 public:
  // `allocator` feeds the allocating strategy (null: getDefaultAllocator()).
  Parser(Owner& owner, std::string_view modeText, std::pmr::memory_resource* allocator = nullptr)
      : owner_(owner), mode_(stringToMode(modeText)) {
    switch (mode_) {
      case ParserMode::STRATEGY: strategy_.template emplace<FrameLengthParserStrategy<Owner>>(owner); break;
      case ParserMode::ALLOCATING:
        strategy_.template emplace<AllocatingParserStrategy<Owner>>(owner,
                                                                    allocator ? allocator : getDefaultAllocator());
        break;
      case ParserMode::ALIGNED: strategy_.template emplace<AlignedParserStrategy<Owner>>(owner); break;
    }
  }

  ParserMode mode() const noexcept { return mode_; }

  void getReadBuffer(void** buffer, std::size_t* length) override {
    visit([&](auto& s) { s.getReadBuffer(buffer, length); });
  }
  void readDataAvailable(std::size_t n) noexcept override {
    drosk::GuardedDestructionBase::DestructorGuard guard(&owner_);
    if (failed_) return;
    try {
      visit([&](auto& s) { s.readDataAvailable(n); });
    } catch (...) {
      badFrame(std::current_exception());
    }
  }
  bool isBufferMovable() noexcept override { return mode_ == ParserMode::STRATEGY; }
  void readBufferAvailable(std::unique_ptr<drosk::IoChunk> chain) noexcept override {
    drosk::GuardedDestructionBase::DestructorGuard guard(&owner_);
    if (failed_) return;
    try {
      visit([&](auto& s) { s.readBufferAvailable(std::move(chain)); });
    } catch (...) {
      badFrame(std::current_exception());
    }
  }
  void readEOF() noexcept override {
    drosk::GuardedDestructionBase::DestructorGuard guard(&owner_);
    failed_ = true;
    owner_.close(drosk::exception_holder(transport::RpcTransportError(
        transport::RpcTransportError::END_OF_FILE,
        "Channel got EOF. Check for server hitting connection limit, connection age timeout, server connection "
        "idle timeout, and server crashes.")));
  }
  void readErr(const drosk::IoSocketException& ex) noexcept override {
    drosk::GuardedDestructionBase::DestructorGuard guard(&owner_);
    failed_ = true;
    owner_.close(drosk::exception_holder(
        transport::RpcTransportError(std::int32_t(ex.getType()), ex.what(), ex.getErrno())));
  }

 private:
  template <class F>
  void visit(F&& f) {
    switch (strategy_.index()) {
      case 1: return f(std::get<1>(strategy_));
      case 2: return f(std::get<2>(strategy_));
      case 3: return f(std::get<3>(strategy_));
      default: throw std::logic_error("frame parser without a strategy");
    }
  }

  void badFrame(const std::exception_ptr& e) noexcept {
    failed_ = true;
    std::string text;
    try {
      text = std::string(drosk::describeException(e));
    } catch (...) {
      text = "<unknown exception>";
    }
    DROSK_LOG(ERR) << "Bad frame received, closing connection: " << text;
    owner_.close(drosk::exception_holder(transport::RpcTransportError(transport::RpcTransportError::UNKNOWN, text)));
  }

  Owner& owner_;
  ParserMode mode_;
  bool failed_ = false;
  std::variant<std::monostate, FrameLengthParserStrategy<Owner>, AllocatingParserStrategy<Owner>,
               AlignedParserStrategy<Owner>>
      strategy_;
};

}  // namespace tarn::rivet
