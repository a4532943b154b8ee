// The streaming decoder's stages one at a time: each is handed a context in
// a known state and a cursor over crafted input and output, and the state,
// the cursor and the bytes it leaves are checked, errors included. The
// whole-call behaviour is in api_test.cpp's Streaming tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "decode/stream_stages.h"
#include "frame_writer.h"

namespace brisk_test {
namespace {

using namespace brisk;
using namespace brisk::detail;

ErrorCode code_of(std::size_t r) { return BRISK_getErrorCode(r); }

// A streaming context with the caller's buffers of one call.
struct Stage {
  BRISK_DecompStream* ctx = BRISK_createDecompStream();
  Bytes in;
  Bytes out;
  InBuffer ib{};
  OutBuffer ob{};
  StreamCursor io{};

  explicit Stage(Bytes input, std::size_t out_capacity = 0) : in(std::move(input)), out(out_capacity) { call(); }
  ~Stage() { BRISK_freeDecompStream(ctx); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // A new call that starts where this one got to (as far as the cursor
  // or the descriptors went), over new input or output if given.
  void call(std::optional<Bytes> input = std::nullopt, std::optional<std::size_t> out_capacity = std::nullopt) {
    const std::size_t read = ib.src == nullptr ? 0 : std::max(ib.pos, offset(io.ip, ib.src));
    const std::size_t written = ob.dst == nullptr ? 0 : std::max(ob.pos, offset(io.op, ob.dst));
    if (input) in = std::move(*input);
    if (out_capacity) out.resize(*out_capacity);
    ib = InBuffer{in.empty() ? nullptr : in.data(), in.size(), read};
    ob = OutBuffer{out.empty() ? nullptr : out.data(), out.size(), written};
    io = stream_cursor(&ib, &ob);
  }
  static std::size_t offset(const std::uint8_t* p, const void* base) {
    return p == nullptr ? 0 : static_cast<std::size_t>(p - static_cast<const std::uint8_t*>(base));
  }
  std::size_t read() const { return static_cast<std::size_t>(io.ip - io.istart); }
  std::size_t written() const { return static_cast<std::size_t>(io.op - io.ostart); }
  // Runs the header stage until it moves on, pauses or leaves.
  StageResult header() {
    StageResult r{};
    do {
      r = stream_read_header(ctx, io);
    } while (r.flow == StageFlow::next && ctx->stream_stage == StreamStage::reading_header);
    return r;
  }
  // From idle to the first block: the frame header read and the buffers
  // sized (`in` must hold the header, `out` no room for the whole frame).
  void enter() {
    ASSERT_EQ(stream_start_frame(ctx, io).flow, StageFlow::next);
    ASSERT_EQ(header().flow, StageFlow::next);
    ASSERT_EQ(ctx->stream_stage, StreamStage::reading_input);
  }
};

FrameOptions sized(std::uint64_t content) {
  FrameOptions o;
  o.content_size = content;
  return o;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST(StreamStart, ClearsTheFrameStateAndRecordsTheOutput) {
  Stage s(Bytes{}, 32);
  s.ob.pos = 4;
  s.ctx->header_loaded = 7;
  s.ctx->in_pos = 3;
  s.ctx->out_start = 5;
  s.ctx->out_end = 9;
  s.ctx->held_back_byte = 1;
  const StageResult r = stream_start_frame(s.ctx, s.io);
  EXPECT_EQ(r.flow, StageFlow::next);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::reading_header);
  EXPECT_EQ(s.ctx->header_loaded, 0u);
  EXPECT_EQ(s.ctx->in_pos, 0u);
  EXPECT_EQ(s.ctx->out_start, 0u);
  EXPECT_EQ(s.ctx->out_end, 0u);
  EXPECT_EQ(s.ctx->held_back_byte, 0u);
  EXPECT_EQ(s.ctx->expected_out_buffer.dst, s.ob.dst);
  EXPECT_EQ(s.ctx->expected_out_buffer.pos, 4u);
  EXPECT_EQ(s.read(), 0u);
}

TEST(StreamHeader, GathersAHeaderInPiecesAndHintsTheRest) {
  const Bytes header = frame_header(sized(5));  // magic, descriptor, one size byte
  ASSERT_EQ(header.size(), 6u);
  // Piece by piece: the bytes are taken, input->pos reaches the end and the
  // hint is the header's rest plus a block header.
  struct Case {
    std::size_t given;
    std::size_t hint;
  };
  for (const Case c : {Case{1, 8}, Case{3, 6}, Case{5, 4}}) {
    SCOPED_TRACE(c.given);
    Stage s(Bytes(header.begin(), header.begin() + static_cast<long>(c.given)));
    stream_start_frame(s.ctx, s.io);
    const StageResult r = s.header();
    EXPECT_EQ(r.flow, StageFlow::leave);
    EXPECT_EQ(r.value, c.hint);
    EXPECT_EQ(s.ib.pos, c.given);
    EXPECT_EQ(s.ctx->header_loaded, c.given);
    EXPECT_EQ(s.ctx->stream_stage, StreamStage::reading_header);
    EXPECT_EQ(std::memcmp(s.ctx->header_buffer, header.data(), c.given), 0);
  }
  // The rest in a later call: the header stage moves on with only its own
  // bytes read.
  Stage s(Bytes(header.begin(), header.begin() + 3));
  stream_start_frame(s.ctx, s.io);
  ASSERT_EQ(s.header().flow, StageFlow::leave);
  s.call(cat({header, raw_block(text("hello"), true)}));
  ASSERT_EQ(s.header().flow, StageFlow::next);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::reading_input);
  EXPECT_EQ(s.read(), 3u);
  EXPECT_EQ(s.ctx->header_loaded, 6u);
  EXPECT_EQ(s.ctx->stage, DecodeStage::awaiting_block_header);
  EXPECT_EQ(s.ctx->next_input_size, 3u);
  EXPECT_GE(s.ctx->in_buffer_size, 4u);
}

TEST(StreamHeader, AWholeFrameWithRoomIsDecodedInOneGo) {
  const Bytes frame = cat({frame_header(sized(5)), raw_block(text("hello"), true), text("tail")});
  Stage s(frame, 5);
  stream_start_frame(s.ctx, s.io);
  const StageResult r = s.header();
  EXPECT_EQ(r.flow, StageFlow::pause);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::idle);
  EXPECT_EQ(s.ctx->next_input_size, 0u);
  EXPECT_EQ(s.read(), frame.size() - 4);  // the next frame's bytes stay unread
  EXPECT_EQ(s.written(), 5u);
  EXPECT_EQ(s.out, text("hello"));
  // One byte less room, or a frame not yet whole: the streaming stages go on.
  struct Case {
    Bytes input;
    std::size_t room;
  };
  for (const Case& c : {Case{frame, 4}, Case{Bytes(frame.begin(), frame.begin() + 12), 5}}) {
    SCOPED_TRACE(c.room);
    Stage t(c.input, c.room);
    stream_start_frame(t.ctx, t.io);
    EXPECT_EQ(t.header().flow, StageFlow::next);
    EXPECT_EQ(t.ctx->stream_stage, StreamStage::reading_input);
    EXPECT_EQ(t.written(), 0u);
    EXPECT_EQ(t.read(), 6u);
  }
  // A whole frame that fails fails here.
  Bytes bad = cat({frame_header(sized(6)), raw_block(text("hello"), true)});
  Stage u(bad, 8);
  stream_start_frame(u.ctx, u.io);
  const StageResult e = u.header();
  EXPECT_EQ(e.flow, StageFlow::leave);
  EXPECT_TRUE(BRISK_isError(e.value));
}

TEST(StreamHeader, SkippableFramesAndRefusals) {
  {
    Stage s(skippable_frame(2, text("payload")));
    stream_start_frame(s.ctx, s.io);
    EXPECT_EQ(s.header().flow, StageFlow::next);
    EXPECT_EQ(s.ctx->stage, DecodeStage::skipping_frame);
    EXPECT_EQ(s.ctx->next_input_size, 7u);
    EXPECT_EQ(s.read(), 8u);
  }
  FrameOptions big;
  big.single_segment = false;
  big.window_descriptor = 0x08;  // 2 KiB
  big.content_size = 100;
  big.fcs_bytes = 4;
  struct Case {
    const char* name;
    Bytes input;
    std::size_t window_limit;  // 0: the default
    bool stable;
    ErrorCode error;
  };
  const Case cases[] = {
      {"not a frame", hex("00000000 00"), 0, false, ErrorCode::unknown_frame_descriptor},
      {"window over the limit", frame_header(big), 1024, false, ErrorCode::frame_requires_too_much_memory},
      {"stable output too small", frame_header(big), 0, true, ErrorCode::dst_size_too_small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s(c.input, 10);
    if (c.window_limit != 0) {
      ASSERT_EQ(BRISK_Decompressor_setMaxWindowSize(s.ctx, c.window_limit), 0u);
    }
    if (c.stable) {
      ASSERT_EQ(BRISK_Decompressor_setParameter(s.ctx, BRISK_dParam::out_buffer_mode, 1), 0u);
    }
    stream_start_frame(s.ctx, s.io);
    const StageResult r = s.header();
    EXPECT_EQ(r.flow, StageFlow::leave);
    EXPECT_EQ(code_of(r.value), c.error);
  }
}

TEST(StreamReadInput, RunsWholeStepsOnTheInputAndBuffersPartOnes) {
  const Bytes content = pattern(300);
  const Bytes header = frame_header(sized(300));
  const Bytes frame = cat({header, raw_block(content, true)});
  Stage s(frame, 100);
  s.enter();
  // The block header is whole in the input: its step runs there.
  EXPECT_EQ(stream_read_input(s.ctx, s.io).flow, StageFlow::next);
  EXPECT_EQ(s.read(), header.size() + 3);
  EXPECT_EQ(s.ctx->stage, DecodeStage::awaiting_last_block);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::reading_input);
  // The last raw block straight into the caller's output would not fit: it
  // goes to the window buffer, to be flushed.
  EXPECT_EQ(stream_read_input(s.ctx, s.io).flow, StageFlow::next);
  EXPECT_EQ(s.read(), frame.size());
  EXPECT_EQ(s.written(), 0u);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::flushing_buffer);
  EXPECT_EQ(s.ctx->out_end - s.ctx->out_start, 300u);
  EXPECT_EQ(Bytes(s.ctx->out_buffer + s.ctx->out_start, s.ctx->out_buffer + s.ctx->out_end), content);
  // The frame done: the call ends and the next one starts a frame.
  s.ctx->stream_stage = StreamStage::reading_input;
  s.ctx->out_start = s.ctx->out_end;
  EXPECT_EQ(stream_read_input(s.ctx, s.io).flow, StageFlow::pause);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::idle);

  // A block header in two pieces is buffered; an empty input pauses.
  Stage t(header);
  t.enter();
  const auto at = static_cast<long>(header.size());
  t.call(Bytes(frame.begin(), frame.begin() + at + 2));
  EXPECT_EQ(stream_read_input(t.ctx, t.io).flow, StageFlow::next);
  EXPECT_EQ(t.ctx->stream_stage, StreamStage::buffering_input);
  EXPECT_EQ(t.read(), 0u);
  t.ib.pos = t.in.size();
  t.call();
  t.ctx->stream_stage = StreamStage::reading_input;
  EXPECT_EQ(stream_read_input(t.ctx, t.io).flow, StageFlow::pause);
  EXPECT_EQ(t.ctx->stream_stage, StreamStage::reading_input);
}

TEST(StreamReadInput, RawBlocksRunOnWhatIsThereAndCorruptStepsFail) {
  // A raw block's content is taken as far as the input goes.
  const Bytes header = frame_header(sized(300));
  const Bytes frame = cat({header, raw_block(pattern(300), true)});
  const std::size_t given = header.size() + 3 + 120;
  Stage s(Bytes(frame.begin(), frame.begin() + static_cast<long>(given)));
  s.enter();
  ASSERT_EQ(stream_read_input(s.ctx, s.io).flow, StageFlow::next);
  ASSERT_EQ(stream_read_input(s.ctx, s.io).flow, StageFlow::next);
  EXPECT_EQ(s.read(), given);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::flushing_buffer);
  EXPECT_EQ(s.ctx->out_end - s.ctx->out_start, 120u);
  EXPECT_EQ(s.ctx->next_input_size, 180u);

  // A reserved block type fails in its step.
  Stage t(cat({frame_header(sized(5)), block_header(3, true, 5)}));
  t.enter();
  const StageResult r = stream_read_input(t.ctx, t.io);
  EXPECT_EQ(r.flow, StageFlow::leave);
  EXPECT_TRUE(BRISK_isError(r.value));
}

TEST(StreamBufferInput, GathersAStepAcrossCallsThenRunsIt) {
  const Bytes frame = cat({frame_header(sized(5)), raw_block(text("hello"), true)});
  Stage s(frame_header(sized(5)));
  s.enter();
  // Two of the block header's three bytes: kept, the call pauses.
  s.call(Bytes(frame.begin(), frame.begin() + 8));
  s.ctx->stream_stage = StreamStage::buffering_input;
  EXPECT_EQ(stream_buffer_input(s.ctx, s.io).flow, StageFlow::pause);
  EXPECT_EQ(s.ctx->in_pos, 2u);
  EXPECT_EQ(s.read(), 2u);
  EXPECT_EQ(std::memcmp(s.ctx->in_buffer, frame.data() + 6, 2), 0);
  // The third byte completes it: the step runs on the buffer and only the
  // missing byte is read.
  s.call(frame);
  EXPECT_EQ(stream_buffer_input(s.ctx, s.io).flow, StageFlow::next);
  EXPECT_EQ(s.read(), 1u);
  EXPECT_EQ(s.ctx->in_pos, 0u);
  EXPECT_EQ(s.ctx->stage, DecodeStage::awaiting_last_block);
  EXPECT_EQ(s.ctx->next_input_size, 5u);
  EXPECT_EQ(s.ctx->stream_stage, StreamStage::reading_input);
}

TEST(StreamBufferInput, SkippedBytesAreCountedAndOversizedStepsRefused) {
  {
    // A skippable frame's payload is counted, never copied.
    const Bytes skip = skippable_frame(0, pattern(40));
    Stage s(Bytes(skip.begin(), skip.begin() + 8 + 25));
    s.enter();
    s.call();
    std::memset(s.ctx->in_buffer, 0xEE, s.ctx->in_buffer_size);
    s.ctx->stream_stage = StreamStage::buffering_input;
    EXPECT_EQ(stream_buffer_input(s.ctx, s.io).flow, StageFlow::pause);
    EXPECT_EQ(s.read(), 25u);
    EXPECT_EQ(s.ctx->in_pos, 25u);
    for (std::size_t i = 0; i < s.ctx->in_buffer_size; ++i) ASSERT_EQ(s.ctx->in_buffer[i], 0xEE) << i;
    s.call(skip);
    EXPECT_EQ(stream_buffer_input(s.ctx, s.io).flow, StageFlow::next);
    EXPECT_EQ(s.read(), 15u);
    EXPECT_EQ(s.ctx->next_input_size, 0u);
  }
  {
    // A step larger than the input buffer's rest is corruption.
    Stage s(cat({frame_header(sized(5)), hex("00")}));
    s.enter();
    s.call();
    s.ctx->next_input_size = s.ctx->in_buffer_size + 1;
    s.ctx->stream_stage = StreamStage::buffering_input;
    const StageResult r = stream_buffer_input(s.ctx, s.io);
    EXPECT_EQ(r.flow, StageFlow::leave);
    EXPECT_EQ(code_of(r.value), ErrorCode::data_corruption);
    EXPECT_EQ(s.read(), 0u);
  }
}

// The flush on a window buffer of the test's own.
struct Flush : Stage {
  Bytes window = pattern(64);
  explicit Flush(std::size_t room) : Stage(Bytes{}, room) {
    ctx->out_buffer = window.data();
    ctx->out_buffer_size = window.size();
    ctx->frame_header.frame_content_size = 1000;
    ctx->frame_header.block_size_max = 16;
    ctx->stream_stage = StreamStage::flushing_buffer;
  }
  ~Flush() {
    ctx->out_buffer = nullptr;
    ctx->out_buffer_size = 0;
  }
  Flush(const Flush&) = delete;
  Flush& operator=(const Flush&) = delete;
};

TEST(StreamFlush, CopiesWhatFitsAndWrapsBeforeABlockThatWouldNot) {
  struct Case {
    const char* name;
    std::size_t room, start, end;
    StageFlow flow;
    std::size_t written, start_after, end_after;
  };
  const Case cases[] = {
      {"output full first", 5, 10, 30, StageFlow::pause, 5, 15, 30},
      {"all of it, room after", 40, 10, 30, StageFlow::next, 20, 30, 30},
      {"all of it, wraps", 40, 30, 50, StageFlow::next, 20, 0, 0},
      {"nothing pending", 40, 20, 20, StageFlow::next, 0, 20, 20},
      {"no output", 0, 10, 30, StageFlow::pause, 0, 10, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flush f(c.room);
    f.ctx->out_start = c.start;
    f.ctx->out_end = c.end;
    EXPECT_EQ(stream_flush_buffer(f.ctx, f.io).flow, c.flow);
    EXPECT_EQ(f.written(), c.written);
    EXPECT_EQ(Bytes(f.out.begin(), f.out.begin() + static_cast<long>(c.written)),
              Bytes(f.window.begin() + static_cast<long>(c.start),
                    f.window.begin() + static_cast<long>(c.start + c.written)));
    EXPECT_EQ(f.ctx->out_start, c.start_after);
    EXPECT_EQ(f.ctx->out_end, c.end_after);
    EXPECT_EQ(f.ctx->stream_stage,
              c.flow == StageFlow::next ? StreamStage::reading_input : StreamStage::flushing_buffer);
  }
  // A window buffer that holds the whole frame never wraps.
  Flush f(40);
  f.ctx->frame_header.frame_content_size = 64;
  f.ctx->out_start = 30;
  f.ctx->out_end = 50;
  EXPECT_EQ(stream_flush_buffer(f.ctx, f.io).flow, StageFlow::next);
  EXPECT_EQ(f.ctx->out_start, 50u);
}

TEST(StreamFlush, FlushedBytesAreAddedToTheChecksum) {
  Flush f(64);
  f.ctx->verify_checksum = 1;
  BRISK_XXH64_reset(&f.ctx->checksum_state, 0);
  Xxh64State expected;
  BRISK_XXH64_reset(&expected, 0);
  f.ctx->out_start = 3;
  f.ctx->out_end = 40;
  f.call(std::nullopt, 10);
  EXPECT_EQ(stream_flush_buffer(f.ctx, f.io).flow, StageFlow::pause);  // in two calls
  f.call(std::nullopt, 64);
  EXPECT_EQ(stream_flush_buffer(f.ctx, f.io).flow, StageFlow::next);
  BRISK_XXH64_update(&expected, f.window.data() + 3, 37);
  EXPECT_EQ(BRISK_XXH64_digest(&f.ctx->checksum_state), BRISK_XXH64_digest(&expected));
  EXPECT_EQ(Bytes(f.out.begin(), f.out.begin() + 37), Bytes(f.window.begin() + 3, f.window.begin() + 40));
}

TEST(StreamReport, PositionsHintsAndTheHeldBackByte) {
  {
    // Progress: both positions written back, the hint is the step's rest
    // (plus a block header after a block).
    Stage s(pattern(20), 20);
    s.ctx->stage = DecodeStage::awaiting_block;
    s.ctx->next_input_size = 12;
    s.ctx->in_pos = 2;
    s.ctx->no_progress_count = 5;
    s.io.ip += 7;
    s.io.op += 3;
    EXPECT_EQ(stream_report(s.ctx, s.io), 13u);
    EXPECT_EQ(s.ib.pos, 7u);
    EXPECT_EQ(s.ob.pos, 3u);
    EXPECT_EQ(s.ctx->no_progress_count, 0);
    EXPECT_EQ(s.ctx->expected_out_buffer.pos, 3u);
  }
  {
    // The frame done with bytes still in the window buffer: one input byte
    // is held back, and given back once they are out.
    Stage s(pattern(20), 20);
    s.ctx->next_input_size = 0;
    s.ctx->out_start = 0;
    s.ctx->out_end = 4;
    s.io.ip = s.io.iend;
    EXPECT_EQ(stream_report(s.ctx, s.io), 1u);
    EXPECT_EQ(s.ib.pos, 19u);
    EXPECT_EQ(s.ctx->held_back_byte, 1u);
    s.io = stream_cursor(&s.ib, &s.ob);  // the next call, from the byte held back
    s.ctx->out_start = 4;
    EXPECT_EQ(stream_report(s.ctx, s.io), 0u);
    EXPECT_EQ(s.ib.pos, 20u);
  }
  {
    // The held-back byte no longer in the caller's input: one more call.
    Stage s(pattern(20), 20);
    s.ctx->next_input_size = 0;
    s.ctx->held_back_byte = 1;
    s.ctx->stream_stage = StreamStage::idle;
    s.io.ip = s.io.iend;
    EXPECT_EQ(stream_report(s.ctx, s.io), 1u);
    EXPECT_EQ(s.ctx->stream_stage, StreamStage::reading_input);
  }
}

TEST(StreamReport, CallsWithoutProgressEndInAnError) {
  struct Case {
    const char* name;
    std::size_t in, out;
    ErrorCode error;  // no_error: never
  };
  const Case cases[] = {
      {"output full", 8, 0, ErrorCode::no_progress_dst_full},
      {"input empty", 0, 8, ErrorCode::no_progress_input_empty},
      {"both left", 8, 8, ErrorCode::no_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s(pattern(c.in), c.out);
    s.ctx->next_input_size = 3;
    std::size_t r = 0;
    for (int i = 0; i < 15; ++i) {
      r = stream_report(s.ctx, s.io);
      ASSERT_FALSE(BRISK_isError(r)) << i;
    }
    r = stream_report(s.ctx, s.io);
    EXPECT_EQ(code_of(r), c.error);
    EXPECT_EQ(s.ctx->no_progress_count, 16);
  }
}

}  // namespace
}  // namespace brisk_test
