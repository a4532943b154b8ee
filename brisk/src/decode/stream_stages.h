// The stages of streaming decompression, one function each. A call to
// BRISK_decompressStream is a short driver: it runs the stage named by the
// context's stream_stage, which does its part of the work on the caller's
// buffers, writes the stage that follows into stream_stage and tells the
// driver whether to run it now, to end the call and report the progress
// made, or to return a value as it is.
//
// Stage by stage (each may also leave with an error, the context then
// being unusable until it is reset):
//   idle             a new frame: clears the frame's streaming state, then
//                    reading_header.
//   reading_header   gathers the frame header in header_buffer; when the
//                    whole frame is in the input and its output fits,
//                    decodes it in one go (then idle, ending the call);
//                    else sizes the buffers, then reading_input.
//   reading_input    runs a decoding step straight on the caller's input
//                    when it holds the whole step; ends the call when the
//                    frame is done (then idle) or the input is empty; else
//                    buffering_input.
//   buffering_input  gathers a step's input in in_buffer and runs the step
//                    once it is whole.
//   flushing_buffer  copies decoded bytes from the window buffer to the
//                    caller's output (adding them to the checksum); ends
//                    the call when the output is full.
// A decoding step (from reading_input or buffering_input) leads to
// flushing_buffer when it left bytes in the window buffer, else back to
// reading_input.
//
// Not thread-safe: a context is driven by one thread at a time. Internal
// to the decoder; the stage functions are exported for its tests.
#pragma once

#include "decode/context.h"

// Hidden: internal to the library, and so not open to interposition in a
// position-independent build, which lets the driver fold the stages in.
#pragma GCC visibility push(hidden)

namespace brisk::detail {

// The caller's buffers during one call, as pointers. `input` and `output`
// are the caller's own descriptors: a stage writes input->pos only where it
// returns its value at once (see StageFlow::leave); the driver writes both
// positions when the call ends with a report.
struct StreamCursor {
  InBuffer* input;
  OutBuffer* output;
  const std::uint8_t* istart;  // input->src + input->pos as the call began
  const std::uint8_t* ip;      // the next byte to read
  const std::uint8_t* iend;
  std::uint8_t* ostart;  // output->dst + output->pos as the call began
  std::uint8_t* op;      // the next byte to write
  std::uint8_t* oend;
};

// A cursor over the caller's buffers; null buffers give null pointers.
StreamCursor stream_cursor(InBuffer* input, OutBuffer* output);

enum class StageFlow : std::uint8_t {
  next,   // run the stage now in stream_stage
  pause,  // end the call and report the progress made
  leave,  // end the call returning `value` (an error, or a size hint)
};

struct StageResult {
  StageFlow flow;
  std::size_t value;  // read when flow is leave
};

// The streamed frame meets its start: at its first byte that cannot begin
// a skippable frame, or when it is refused (`refused`), it takes the
// dictionary the context held for the next frame (see FrameRecord).
void meet_frame_start(BRISK_Decompressor* ctx, bool refused);
// A streamed call failed inside its frame: the frame is over, what was
// given for it used up, and the stream refuses its calls until the session
// is reset.
void fail_stream(BRISK_Decompressor* ctx);

StageResult stream_start_frame(BRISK_Decompressor* ctx, StreamCursor& io);
StageResult stream_read_header(BRISK_Decompressor* ctx, StreamCursor& io);
StageResult stream_read_input(BRISK_Decompressor* ctx, StreamCursor& io);
StageResult stream_buffer_input(BRISK_Decompressor* ctx, StreamCursor& io);
StageResult stream_flush_buffer(BRISK_Decompressor* ctx, StreamCursor& io);

// The end of a call that paused: writes both positions back to the
// caller's descriptors, counts calls without progress (an error after
// several in a row) and returns the call's value: 0 when a frame is done
// and flushed, else a hint of the input the next call wants. When the
// frame's last bytes wait in the window buffer, one input byte is held back
// (not counted as read) so that a caller who stops at the end of its input
// still calls again to collect them.
std::size_t stream_report(BRISK_Decompressor* ctx, StreamCursor& io);

}  // namespace brisk::detail

#pragma GCC visibility pop
