// Owning handles of the FFmpeg objects the video path keeps: codec contexts,
// the bitstream parser, frames, packets and scaler contexts.
//
// Each handle holds one raw pointer, is movable but not copyable, and frees
// what it holds when it is destroyed or assigned over; an empty handle frees
// nothing. A moved-from handle is empty. Handles are not synchronised: one
// thread owns a handle at a time.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <utility>

namespace tessarine {

// The common part of every handle: Release(pointer) frees a non-null pointer.
template <class T, void (*Release)(T*)>
class OwningHandle {
 public:
  OwningHandle() noexcept = default;
  explicit OwningHandle(T* pointer) noexcept : pointer_(pointer) {}
  OwningHandle(OwningHandle&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  OwningHandle& operator=(OwningHandle&& other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  OwningHandle(const OwningHandle&) = delete;
  OwningHandle& operator=(const OwningHandle&) = delete;
  ~OwningHandle() { reset(); }

  T* get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // Frees the held object, if any, and leaves the handle empty.
  void reset() noexcept {
    if (pointer_ != nullptr) Release(std::exchange(pointer_, nullptr));
  }

 private:
  T* pointer_ = nullptr;
};

namespace detail {
inline void releaseCodecContext(AVCodecContext* context) {
  avcodec_close(context);
  avcodec_free_context(&context);
}
inline void releaseParser(AVCodecParserContext* parser) { av_parser_close(parser); }
inline void releaseFrame(AVFrame* frame) { av_frame_free(&frame); }
inline void releasePacket(AVPacket* packet) { av_packet_free(&packet); }
inline void releaseScaler(SwsContext* scaler) { sws_freeContext(scaler); }
}  // namespace detail

// A decoder or encoder context: closed, then freed.
using AVCodecContextPtr = OwningHandle<AVCodecContext, detail::releaseCodecContext>;
// An H.264 bitstream parser.
using AVCodecParserContextPtr = OwningHandle<AVCodecParserContext, detail::releaseParser>;
// A packet (its data reference is released with it).
using AVPacketPtr = OwningHandle<AVPacket, detail::releasePacket>;
// A scaler context.
using SwsContextPtr = OwningHandle<SwsContext, detail::releaseScaler>;

// A frame. Frames are shared by reference: cloneFrom makes this frame a new
// reference to another frame's buffers, with no picture copy.
class AVFramePtr : public OwningHandle<AVFrame, detail::releaseFrame> {
 public:
  using OwningHandle::OwningHandle;

  // A newly allocated empty frame (width and height 0); empty on failure.
  static AVFramePtr allocate() noexcept { return AVFramePtr(av_frame_alloc()); }

  AVFrame& operator*() const noexcept { return *get(); }

  // Drops what this frame references, then references other's buffers and
  // properties. Returns av_frame_ref's result (0 on success).
  int cloneFrom(const AVFramePtr& other) noexcept {
    av_frame_unref(get());
    return av_frame_ref(get(), other.get());
  }
};

}  // namespace tessarine
