#include "TessarineNative/media/MediaHandles.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarine {
namespace {

std::vector<int> released;
void recordRelease(int* value) {
  released.push_back(*value);
  delete value;
}
using CountedHandle = OwningHandle<int, recordRelease>;

class OwningHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { released.clear(); }
};

TEST_F(OwningHandleTest, MoveAssignmentFreesTheTargetOnceAndEmptiesTheSource) {
  {
    CountedHandle target(new int(1));
    CountedHandle source(new int(2));
    target = std::move(source);
    EXPECT_EQ(released, std::vector<int>{1});
    EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(*target.get(), 2);
  }
  // The emptied source frees nothing; the target frees the second value.
  EXPECT_EQ(released, (std::vector<int>{1, 2}));
}

TEST_F(OwningHandleTest, MoveConstructionAndEmptyHandlesFreeNothingTwice) {
  {
    CountedHandle empty;
    EXPECT_FALSE(empty);
    CountedHandle first(new int(7));
    CountedHandle second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(second);
    CountedHandle& alias = second;
    second = std::move(alias);  // self-move keeps the value
    EXPECT_TRUE(second);
    empty = std::move(first);  // empty over empty
    EXPECT_TRUE(released.empty());
  }
  EXPECT_EQ(released, std::vector<int>{7});
}

TEST(FramePtrTest, CloneFromSharesTheBuffersWithoutCopying) {
  AVFramePtr source = AVFramePtr::allocate();
  source->width = 64;
  source->height = 32;
  source->format = AV_PIX_FMT_YUV420P;
  ASSERT_EQ(av_frame_get_buffer(source.get(), 0), 0);
  source->pts = 42;
  AVFramePtr copy = AVFramePtr::allocate();
  ASSERT_EQ(copy.cloneFrom(source), 0);
  EXPECT_EQ(copy->data[0], source->data[0]);
  EXPECT_EQ(copy->pts, 42);
  EXPECT_EQ(av_buffer_get_ref_count(source->buf[0]), 2);
  // A second clone drops the first reference before taking the new one.
  ASSERT_EQ(copy.cloneFrom(source), 0);
  EXPECT_EQ(av_buffer_get_ref_count(source->buf[0]), 2);
  source = AVFramePtr();
  EXPECT_EQ(av_buffer_get_ref_count(copy->buf[0]), 1);
}

TEST(FfmpegHandlesTest, EveryKindReleasesWhatItHolds) {
  // Leaks or double frees show under the address sanitizer.
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(decoder, nullptr);
  AVCodecContextPtr context(avcodec_alloc_context3(decoder));
  ASSERT_TRUE(context);
  ASSERT_EQ(avcodec_open2(context.get(), decoder, nullptr), 0);
  AVCodecContextPtr moved(std::move(context));
  context = std::move(moved);
  AVCodecParserContextPtr parser(av_parser_init(AV_CODEC_ID_H264));
  EXPECT_TRUE(parser);
  AVPacketPtr packet(av_packet_alloc());
  ASSERT_EQ(av_new_packet(packet.get(), 100), 0);
  SwsContextPtr scaler(
      sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 8, 8, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr));
  EXPECT_TRUE(scaler);
  SwsContextPtr none;
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace tessarine
