// The video path, timed per frame:
// - decode/720 and decode/1080: the live session's decode thread (parse,
//   decode, publish, re-encode with preset fast, group of pictures 60) over a
//   1280x720 and a 1920x1080 stream, against the ffmpeg program decoding and
//   re-encoding the same stream with the same settings (its own threading,
//   and with one decoder thread as ours uses); the headset sends 72 to 90
//   frames a second, so real time is at most 11 ms a frame;
// - convert1080to720: one decoded 1920x1080 frame drawn into a 1280x720 RGBA
//   buffer (bicubic), against ffmpeg's bicubic scale of raw frames (which
//   also reads them) and a memcpy of the RGBA picture, the floor.
// Test streams are made with ffmpeg into a scratch folder first.
#include "TessarineNative/media/VideoHelpers.h"
#include "TessarineNative/media/VideoSession.h"
#include "peer_ratios.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStreamFrames = 240;
constexpr int kRawFrames = 60;

fs::path scratch;
// The test streams by height, one access unit a piece.
std::map<int, std::vector<std::string>> units;

int widthOf(int height) { return height * 16 / 9; }
std::string streamName(int height) { return "v" + std::to_string(height) + ".h264"; }
std::vector<std::uint8_t> raw1080;  // kRawFrames yuv420p frames

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string ffmpeg() { return std::string(TESSARINE_BENCH_FFMPEG) + " -nostdin -loglevel error -y "; }

double secondsOf(const std::string& command) {
  const auto start = Clock::now();
  run(command);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void makeInputs() {
  char folder[] = "/tmp/tessarine_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) std::exit(1);
  scratch = folder;
  for (int height : {720, 1080}) {
    const std::string size = std::to_string(widthOf(height)) + "x" + std::to_string(height);
    const std::string rate = height == 720 ? "4M" : "8M";
    run(ffmpeg() + "-f lavfi -i testsrc2=size=" + size + ":rate=60 -frames:v " + std::to_string(kStreamFrames) +
        " -c:v libx264 -preset fast -g 60 -bf 0 -b:v " + rate + " -x264-params aud=1 -f h264 " +
        (scratch / streamName(height)).string());
    std::ifstream in(scratch / streamName(height), std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(in)), {});
    const std::string delimiter("\x00\x00\x00\x01\x09", 5);
    for (std::size_t at = stream.find(delimiter); at != std::string::npos;) {
      const std::size_t next = stream.find(delimiter, at + 1);
      units[height].push_back(stream.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
  }
  run(ffmpeg() + "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(kRawFrames) +
      " -pix_fmt yuv420p -f rawvideo " + (scratch / "raw1080.yuv").string());
  std::ifstream rawIn(scratch / "raw1080.yuv", std::ios::binary);
  raw1080.assign(std::istreambuf_iterator<char>(rawIn), {});
}

void decode_tessarine(benchmark::State& state) {
  const int height = int(state.range(0));
  const std::vector<std::string>& stream = units[height];
  for (auto _ : state) {
    const std::uint32_t bitRate = height == 720 ? 4'000'000 : 8'000'000;
    auto session = tessarine::VideoSession::create(
        {std::uint16_t(widthOf(height)), std::uint16_t(height), bitRate, 10'000'000'000});
    if (!session) {
      state.SkipWithError("no session");
      return;
    }
    const auto start = Clock::now();
    std::int64_t t = 1'000'000'000;
    for (const std::string& unit : stream) {
      session->inlet()->push({t, unit});
      t += 16'666'667;
    }
    // The parser hands on the last frame only when another follows.
    while (session->progress().decodedFrames + 1 < stream.size()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / double(stream.size() - 1));
  }
}

std::string ffmpegDecode(int height, const std::string& decoderOptions) {
  return ffmpeg() + decoderOptions + "-f h264 -i " + (scratch / streamName(height)).string() +
         " -c:v libx264 -preset fast -g 60 -bf 0 -b:v " + (height == 720 ? "4M" : "8M") + " -f null -";
}

void decode_ffmpeg(benchmark::State& state) {
  const std::string command = ffmpegDecode(int(state.range(0)), "");
  for (auto _ : state) state.SetIterationTime(secondsOf(command) / kStreamFrames);
}

void decode_ffmpeg1thread(benchmark::State& state) {
  const std::string command = ffmpegDecode(int(state.range(0)), "-threads 1 ");
  for (auto _ : state) state.SetIterationTime(secondsOf(command) / kStreamFrames);
}

tessarine::AVFramePtr frame1080(int index) {
  tessarine::AVFramePtr frame = tessarine::AVFramePtr::allocate();
  frame->width = 1920;
  frame->height = 1080;
  frame->format = AV_PIX_FMT_YUV420P;
  const std::size_t frameBytes = 1920 * 1080 * 3 / 2;
  std::uint8_t* base = raw1080.data() + frameBytes * std::size_t(index);
  frame->data[0] = base;
  frame->data[1] = base + 1920 * 1080;
  frame->data[2] = base + 1920 * 1080 * 5 / 4;
  frame->linesize[0] = 1920;
  frame->linesize[1] = frame->linesize[2] = 960;
  return frame;
}

void convert1080to720_tessarine(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(tessarine::VideoHelpers::requiredBytes(1280, 720));
  std::vector<tessarine::AVFramePtr> frames;
  for (int i = 0; i < kRawFrames; ++i) frames.push_back(frame1080(i));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& frame : frames) tessarine::VideoHelpers::convertVideoFrame(*frame, buffer, 1280, 720);
    benchmark::DoNotOptimize(buffer.data());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRawFrames);
  }
}

void convert1080to720_ffmpeg(benchmark::State& state) {
  const std::string command = ffmpeg() + "-f rawvideo -pix_fmt yuv420p -s 1920x1080 -i " +
                              (scratch / "raw1080.yuv").string() +
                              " -vf scale=1280:720:flags=bicubic -pix_fmt rgba -f null -";
  for (auto _ : state) state.SetIterationTime(secondsOf(command) / kRawFrames);
}

void convert1080to720_memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> source(tessarine::VideoHelpers::requiredBytes(1280, 720), 1);
  std::vector<std::uint8_t> buffer(source.size());
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kRawFrames; ++i) {
      std::memcpy(buffer.data(), source.data(), source.size());
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRawFrames);
  }
}

}  // namespace

BENCHMARK(decode_tessarine)->Arg(720)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(decode_ffmpeg)->Arg(720)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(decode_ffmpeg1thread)->Arg(720)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(convert1080to720_tessarine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(convert1080to720_ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(convert1080to720_memcpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  // The encoder's statistics at the end of every session would bury the
  // results.
  av_log_set_level(AV_LOG_ERROR);
  makeInputs();
  PeerRatioReporter reporter("tessarine", "_");
  run_benchmarks_with_ratios(argc, argv, reporter);
  fs::remove_all(scratch);
  return 0;
}
