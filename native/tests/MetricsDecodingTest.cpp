#include "TessarineNative/metrics/MetricsDecoding.h"

#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace tessarine {
namespace {

using testing::bytesField;
using testing::key;
using testing::Recorder;
using testing::Sample;
using testing::traceChunk;
using testing::varint;
using testing::varintField;

using std::chrono::milliseconds;

std::vector<Sample> decodeFixture(const char* name, std::chrono::nanoseconds interval) {
  MetricsDecodingContext context;
  Recorder recorder;
  decodeMetrics(context, traceChunk(name), interval, recorder.callback());
  return recorder.samples;
}

TEST(MetricsDecodingTest, DeliversAtMostOneSampleAnInterval) {
  EXPECT_EQ(decodeFixture("throttle", milliseconds(100)), (std::vector<Sample>{
                                                               {1'000'000'000, "fps", "proc", 1},
                                                               {1'101'000'000, "fps", "proc", 4},
                                                               {1'202'000'000, "fps", "proc", 6},
                                                           }));
  EXPECT_EQ(decodeFixture("throttle", milliseconds(0)).size(), 6u);
  EXPECT_EQ(decodeFixture("throttle", milliseconds(1000)).size(), 1u);
  // With no interval a sample at the same time as the last one is dropped.
  EXPECT_EQ(decodeFixture("same_time", milliseconds(0)), (std::vector<Sample>{
                                                              {1000, "fps", "", 1},
                                                              {1001, "fps", "", 3},
                                                          }));
}

TEST(MetricsDecodingTest, RegistersTracksAndReadsOnlyCounterEvents) {
  EXPECT_EQ(decodeFixture("tracks", milliseconds(0)), (std::vector<Sample>{
                                                           {2'000'000'000, "cpu", "", 2},
                                                           {3'000'000'000, "cpu", "", 3},
                                                           {4'000'000'000, "cpu", "game", 4},
                                                           {5'000'000'000, "mem", "game", -3},
                                                           {6'000'000'000, "gpu", "game", 2.5},
                                                           {14'000'000'000, "both", "game", 14},
                                                       }));
}

TEST(MetricsDecodingTest, ThrottlesEachProcessAndCounterPairApart) {
  // "a" + "bc" and "ab" + "c" read alike when joined; they are two counters.
  EXPECT_EQ(decodeFixture("collide", milliseconds(100)), (std::vector<Sample>{
                                                              {1'000'000'000, "bc", "a", 1},
                                                              {1'001'000'000, "c", "ab", 2},
                                                              {1'002'000'000, "fps", "a", 3},
                                                              {1'003'000'000, "fps", "ab", 4},
                                                          }));
}

// A counter's throttle starts at time 0: its first sample is dropped unless
// it lies more than one interval after 0.
TEST(MetricsDecodingTest, ACountersFirstSampleCountsFromTimeZero) {
  EXPECT_EQ(decodeFixture("early", milliseconds(100)), (std::vector<Sample>{
                                                            {100'000'001, "zero", "", 4},
                                                            {150'000'000, "early", "", 5},
                                                        }));
  EXPECT_EQ(decodeFixture("early", milliseconds(0)), (std::vector<Sample>{
                                                          {50'000'000, "early", "", 2},
                                                          {100'000'000, "zero", "", 3},
                                                          {100'000'001, "zero", "", 4},
                                                          {150'000'000, "early", "", 5},
                                                      }));
}

TEST(MetricsDecodingTest, TheContextCarriesTracksAndThrottlingAcrossChunks) {
  // The fixture cut between whole packets: its two descriptors, then the
  // samples.
  const auto packets = testing::splitPackets(traceChunk("throttle"));
  ASSERT_EQ(packets.size(), 8u);
  const std::string descriptors = packets[0] + packets[1];
  std::string samples;
  for (std::size_t i = 2; i < packets.size(); ++i) samples += packets[i];
  {
    // Samples of tracks never described yield nothing.
    MetricsDecodingContext context;
    Recorder recorder;
    decodeMetrics(context, samples, milliseconds(100), recorder.callback());
    EXPECT_TRUE(recorder.samples.empty());
  }
  MetricsDecodingContext context;
  Recorder recorder;
  decodeMetrics(context, descriptors, milliseconds(100), recorder.callback());
  decodeMetrics(context, samples, milliseconds(100), recorder.callback());
  EXPECT_EQ(recorder.samples.size(), 3u);
  // Again: old times do not pass the throttle.
  decodeMetrics(context, samples, milliseconds(100), recorder.callback());
  EXPECT_EQ(recorder.samples.size(), 3u);
}

// A chunk made by hand: process 1 "p", counter 10 "c" under it, then the
// given packets.
std::string handChunk(const std::vector<std::string>& packets) {
  std::string chunk;
  chunk += bytesField(1, bytesField(60, varintField(1, 1) + bytesField(3, bytesField(6, "p"))));
  chunk += bytesField(1, bytesField(60, varintField(1, 10) + varintField(5, 1) + bytesField(2, "c") +
                                            bytesField(8, "")));
  for (const std::string& packet : packets) chunk += bytesField(1, packet);
  return chunk;
}
std::string counterEvent(std::uint64_t time, std::int64_t value) {
  return varintField(8, time) +
         bytesField(11, varintField(9, 4) + varintField(11, 10) + varintField(30, static_cast<std::uint64_t>(value)));
}

TEST(MetricsDecodingTest, MalformedBytesCountAsAbsentAndNeverThrow) {
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<std::int64_t> values;
  } cases[] = {
      {"well formed", handChunk({counterEvent(1, 5), counterEvent(2, 6)}), {5, 6}},
      {"empty chunk", "", {}},
      {"truncated packet after a good one", handChunk({counterEvent(1, 5)}) + key(1, 2) + varint(50) + "xx", {5}},
      {"truncated length varint", handChunk({counterEvent(1, 5)}) + key(1, 2) + "\x80", {5}},
      {"overlong varint", handChunk({}) + key(1, 2) + varint(12) + key(8, 0) + std::string(10, '\xFF') + "\x01",
       {}},
      {"timestamp with the wrong wire type",
       handChunk({bytesField(8, "abc") + bytesField(11, varintField(9, 4) + varintField(11, 10) +
                                                            varintField(30, 9)),
                  counterEvent(3, 7)}),
       {7}},
      {"event field cut short",
       handChunk({varintField(8, 1) + key(11, 2) + varint(100) + varintField(9, 4), counterEvent(3, 7)}), {7}},
      {"negative counter value", handChunk({counterEvent(1, -3)}), {-3}},
      {"field number zero", handChunk({counterEvent(1, 5)}) + std::string("\x00\x01", 2), {5}},
      {"unknown wire type", handChunk({counterEvent(1, 5)}) + key(1, 7) + "abc", {5}},
      {"fixed32 fields are skipped", handChunk({key(100, 5) + "abcd" + counterEvent(1, 5)}), {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsDecodingContext context;
    Recorder recorder;
    EXPECT_NO_THROW(decodeMetrics(context, c.chunk, milliseconds(0), recorder.callback()));
    std::vector<std::int64_t> values;
    for (const Sample& s : recorder.samples) values.push_back(static_cast<std::int64_t>(s.value));
    EXPECT_EQ(values, c.values);
  }
}

TEST(MetricsDecodingTest, WhatTheContextKeepsIsBounded) {
  std::string manyTracks;
  for (std::uint64_t uuid = 100; uuid < 110; ++uuid) {
    manyTracks += bytesField(1, bytesField(60, varintField(1, uuid) + bytesField(2, "t" + std::to_string(uuid)) +
                                                  bytesField(8, "")));
  }
  for (std::uint64_t uuid = 100; uuid < 110; ++uuid) {
    manyTracks += bytesField(1, varintField(8, 1) + bytesField(11, varintField(9, 4) + varintField(11, uuid) +
                                                                     varintField(30, uuid)));
  }
  {
    MetricsDecodingContext context;
    context.limits.maxTracks = 4;
    Recorder recorder;
    decodeMetrics(context, manyTracks, milliseconds(0), recorder.callback());
    EXPECT_EQ(context.tracks.size(), 4u);
    EXPECT_EQ(recorder.samples.size(), 4u);
  }
  {
    MetricsDecodingContext context;
    context.limits.maxThrottleKeys = 3;
    Recorder recorder;
    decodeMetrics(context, manyTracks, milliseconds(0), recorder.callback());
    EXPECT_EQ(context.lastEmitted.size(), 3u);
    EXPECT_EQ(recorder.samples.size(), 3u);
  }
  {
    MetricsDecodingContext context;
    context.limits.maxChunkBytes = manyTracks.size() - 1;
    Recorder recorder;
    decodeMetrics(context, manyTracks, milliseconds(0), recorder.callback());
    EXPECT_TRUE(context.tracks.empty());
  }
  {
    // A name over the bound is as good as none.
    MetricsDecodingContext context;
    context.limits.maxNameBytes = 8;
    const std::string chunk =
        bytesField(1, bytesField(60, varintField(1, 1) + bytesField(2, std::string(9, 'n')) + bytesField(8, ""))) +
        bytesField(1, bytesField(60, varintField(1, 2) + bytesField(2, std::string(8, 'n')) + bytesField(8, ""))) +
        bytesField(1, bytesField(60, varintField(1, 3) + bytesField(3, bytesField(6, std::string(9, 'p')))));
    Recorder recorder;
    decodeMetrics(context, chunk, milliseconds(0), recorder.callback());
    EXPECT_EQ(context.tracks.count(1), 0u);
    EXPECT_EQ(context.tracks.count(2), 1u);
    EXPECT_TRUE(context.processNames.empty());
  }
  {
    // The names kept take at most maxNameTableBytes: a new name past it is
    // as good as none, one already kept is still shared.
    MetricsDecodingContext context;
    context.limits.maxNameTableBytes = 3 * (8 + MetricsDecodingContext::kNameEntryBytes);
    auto counter = [](std::uint64_t uuid, const std::string& name) {
      return bytesField(1, bytesField(60, varintField(1, uuid) + varintField(5, 1) + bytesField(2, name) +
                                              bytesField(8, "")));
    };
    std::string chunk = bytesField(1, bytesField(60, varintField(1, 1) + bytesField(3, bytesField(6, "pppppppp")))) +
                        counter(2, "aaaaaaaa") + counter(3, "bbbbbbbb") + counter(4, "cccccccc") +
                        counter(5, "aaaaaaaa") +
                        bytesField(1, bytesField(60, varintField(1, 6) + bytesField(3, bytesField(6, "qqqqqqqq"))));
    for (std::uint64_t uuid = 2; uuid <= 5; ++uuid) {
      chunk += bytesField(1, varintField(8, uuid) + bytesField(11, varintField(9, 4) + varintField(11, uuid) +
                                                                   varintField(30, uuid)));
    }
    Recorder recorder;
    decodeMetrics(context, chunk, milliseconds(0), recorder.callback());
    EXPECT_EQ(context.nameTableBytes, context.limits.maxNameTableBytes);
    EXPECT_EQ(context.tracks.count(4), 0u);
    EXPECT_EQ(context.processNames.count(6), 0u);
    EXPECT_EQ(recorder.samples, (std::vector<Sample>{{2, "aaaaaaaa", "pppppppp", 2},
                                                     {3, "bbbbbbbb", "pppppppp", 3},
                                                     {5, "aaaaaaaa", "pppppppp", 5}}));
  }
}

// Track ids are the device's choice. Ids that would all share a bucket if
// it could predict the tables' hash (multiples of the bucket count a full
// table has, for a hash that leaves ids as they are) still spread, so that
// a sample's lookup does not walk every track.
TEST(MetricsDecodingTest, TrackIdsTheDeviceChoosesDoNotShareABucket) {
  MetricsDecodingContext sizing;
  for (std::uint64_t i = 0; i < sizing.limits.maxTracks; ++i) sizing.tracks.emplace(i, MetricsDecodingContext::Track{});
  const std::uint64_t buckets = sizing.tracks.bucket_count();
  MetricsDecodingContext context;
  std::string chunk;
  for (std::uint64_t k = 1; k <= context.limits.maxTracks; ++k) {
    chunk += bytesField(1, bytesField(60, varintField(1, k * buckets) + bytesField(3, bytesField(6, "p"))));
    chunk += bytesField(1, bytesField(60, varintField(1, k * buckets) + bytesField(2, "c" + std::to_string(k)) +
                                              bytesField(8, "")));
  }
  Recorder recorder;
  decodeMetrics(context, chunk, milliseconds(0), recorder.callback());
  ASSERT_EQ(context.tracks.size(), context.limits.maxTracks);
  ASSERT_EQ(context.processNames.size(), context.limits.maxProcesses);
  auto largestBucket = [](const auto& table) {
    std::size_t largest = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b) largest = std::max(largest, table.bucket_size(b));
    return largest;
  };
  EXPECT_LE(largestBucket(context.tracks), 32u);
  EXPECT_LE(largestBucket(context.processNames), 32u);
}

// Names are the device's choice, up to maxNameBytes each. A sample's work
// must not grow with them: each name is copied once, when it is first seen,
// the (process, counter) pair is looked up once per registration of its
// track under new names, not once per sample, and the throttle keeps
// working by the pair: tracks with the same names share it, a track
// registered again under new names moves to the new pair, and one
// registered again under the names it has keeps its place.
TEST(MetricsDecodingTest, ASamplesWorkDoesNotGrowWithTheNames) {
  constexpr std::uint64_t kSamples = 1000;
  for (std::size_t length : {std::size_t{8}, std::size_t{4096}}) {
    SCOPED_TRACE(length);
    const std::string process(length, 'p'), counter(length, 'c'), renamed(length, 'r');
    auto descriptor = [&](std::uint64_t uuid, const std::string& name) {
      return bytesField(1, bytesField(60, varintField(1, uuid) + varintField(5, 1) + bytesField(2, name) +
                                              bytesField(8, "")));
    };
    auto sample = [](std::uint64_t uuid, std::uint64_t time) {
      return bytesField(1, varintField(8, time) + bytesField(11, varintField(9, 4) + varintField(11, uuid) +
                                                                   varintField(30, time)));
    };
    MetricsDecodingContext context;
    std::string chunk = bytesField(1, bytesField(60, varintField(1, 1) + bytesField(3, bytesField(6, process)))) +
                        descriptor(10, counter) + descriptor(11, counter);
    for (std::uint64_t t = 1; t <= kSamples; ++t) chunk += sample(10, t) + sample(11, t);
    Recorder recorder;
    decodeMetrics(context, chunk, milliseconds(0), recorder.callback());
    // Track 11 shares track 10's pair, so its samples at the same times are
    // dropped.
    ASSERT_EQ(recorder.samples.size(), kSamples);
    EXPECT_EQ(recorder.samples.back(), (Sample{kSamples, counter, process, double(kSamples)}));
    EXPECT_EQ(context.lastEmitted.size(), 1u);
    // Each name once, however many tracks and samples use it.
    EXPECT_EQ(context.nameBytesCopied, 2 * length);

    // Registered again under the names it has: nothing is copied and the
    // track keeps its pair, so a sample no later than the last delivered one
    // is still dropped.
    std::int64_t* const pair = context.tracks.at(10).lastDelivered;
    ASSERT_NE(pair, nullptr);
    decodeMetrics(context, descriptor(10, counter) + descriptor(10, counter), milliseconds(0), recorder.callback());
    EXPECT_EQ(context.tracks.at(10).lastDelivered, pair);
    decodeMetrics(context, sample(10, kSamples), milliseconds(0), recorder.callback());
    ASSERT_EQ(recorder.samples.size(), kSamples);
    EXPECT_EQ(context.nameBytesCopied, 2 * length);

    // Registered again under a new name: a new pair, with its own throttle.
    context.nameBytesCopied = 0;
    chunk = descriptor(10, renamed);
    for (std::uint64_t t = 1; t <= kSamples; ++t) chunk += sample(10, kSamples + t);
    decodeMetrics(context, chunk, milliseconds(0), recorder.callback());
    ASSERT_EQ(recorder.samples.size(), 2 * kSamples);
    EXPECT_EQ(recorder.samples.back(), (Sample{2 * kSamples, renamed, process, double(2 * kSamples)}));
    EXPECT_EQ(context.lastEmitted.size(), 2u);
    EXPECT_EQ(context.nameBytesCopied, length);

    // A track whose pair finds the throttle table full is dropped.
    context.nameBytesCopied = 0;
    context.limits.maxThrottleKeys = 2;
    chunk = descriptor(12, std::string(length, 'x'));
    for (std::uint64_t t = 1; t <= kSamples; ++t) chunk += sample(12, 3 * kSamples + t);
    decodeMetrics(context, chunk, milliseconds(0), recorder.callback());
    EXPECT_EQ(recorder.samples.size(), 2 * kSamples);
    EXPECT_EQ(context.tracks.at(12).throttleFull, true);
    EXPECT_EQ(context.nameBytesCopied, length);
  }
}

TEST(MetricsDecodingTest, ACallbackExceptionLeavesAtOnceKeepingWhatWasRecorded) {
  MetricsDecodingContext context;
  int calls = 0;
  const MetricsCallback throwing = [&](std::chrono::nanoseconds, const std::string&, const std::string&, double) {
    if (++calls == 2) throw std::runtime_error("from the callback");
  };
  EXPECT_THROW(decodeMetrics(context, traceChunk("throttle"), milliseconds(100), throwing), std::runtime_error);
  EXPECT_EQ(calls, 2);
  // The first delivery was recorded; the one that threw was not.
  Recorder recorder;
  decodeMetrics(context, traceChunk("throttle"), milliseconds(100), recorder.callback());
  EXPECT_EQ(recorder.samples, (std::vector<Sample>{{1'101'000'000, "fps", "proc", 4},
                                                   {1'202'000'000, "fps", "proc", 6}}));
}

}  // namespace
}  // namespace tessarine
