// The client maker of the addon built for the JavaScript suites: an
// in-process device service in place of the RPC client. Its heartbeat
// answers at once; its trace stream plays the chunk file named by
// TESSARINE_TEST_TRACE and its video stream the H.264 file named by
// TESSARINE_TEST_VIDEO, cut at access unit delimiters, 30 frames a second.
// With TESSARINE_TEST_CONNECT_FAILS set, making a client throws; with
// TESSARINE_TEST_SUBSCRIPTIONS naming a file, each video subscription appends
// its width, height and bit rate to it as a line.
#include "TessarineNative/addon/ServiceConnector.h"

#include "drosk/io/async/IoLoop.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessarine {
namespace {

std::string readEnvFile(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> accessUnits(const std::string& stream) {
  static const std::string kDelimiter("\x00\x00\x00\x01\x09", 5);
  std::vector<std::string> units;
  std::size_t start = stream.find(kDelimiter);
  while (start != std::string::npos) {
    const std::size_t next = stream.find(kDelimiter, start + 1);
    units.push_back(stream.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  return units;
}

class InProcessService final : public DeviceServiceClient {
 public:
  explicit InProcessService(drosk::IoLoop& loop) : loop_(loop) {}

  void heartbeat(HeartbeatDone done) override {
    loop_.runInIoLoopThreadAlwaysEnqueue([done = std::move(done)] { done(nullptr); });
  }

  Cancel subscribeToTrace(std::string, std::function<void(std::string)> sink, StreamFailed) override {
    loop_.runInIoLoopThreadAlwaysEnqueue(
        [sink = std::move(sink), chunk = readEnvFile("TESSARINE_TEST_TRACE")] { sink(chunk); });
    return [] {};
  }

  Cancel subscribeToVideo(VideoSubscribeArguments arguments, std::function<void(VideoInputPacket)> sink,
                          StreamFailed) override {
    if (const char* log = std::getenv("TESSARINE_TEST_SUBSCRIPTIONS")) {
      std::ofstream(log, std::ios::app) << arguments.width << ' ' << arguments.height << ' ' << arguments.bitRate
                                        << '\n';
    }
    loop_.runInIoLoopThreadAlwaysEnqueue([sink = std::move(sink)] {
      std::int64_t t = 0;
      for (std::string& unit : accessUnits(readEnvFile("TESSARINE_TEST_VIDEO"))) {
        sink({t, std::move(unit)});
        t += 33'333'333;
      }
    });
    return [] {};
  }

 private:
  drosk::IoLoop& loop_;
};

}  // namespace

ServiceConnector addonServiceConnector() {
  return [](drosk::IoLoop& loop, std::uint16_t) -> std::unique_ptr<DeviceServiceClient> {
    if (std::getenv("TESSARINE_TEST_CONNECT_FAILS") != nullptr) throw std::runtime_error("no service here");
    return std::make_unique<InProcessService>(loop);
  };
}

}  // namespace tessarine
