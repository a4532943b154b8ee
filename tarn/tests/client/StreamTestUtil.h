// A stand-alone stream for bridge tests: payload records without metadata,
// a transport side on a real event loop and an executor run by hand.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <drosk/io/async/IoLoopThread.h>

#include <tarn/async/ClientChunkStream.h>

namespace tarn::testing {

struct TestPayloads {
  struct First {
    std::string text;
  };
  struct Stream {
    std::unique_ptr<drosk::IoChunk> payload;
  };
  struct Headers {};
  static Stream headersToStream(Headers&&) { return Stream{}; }
};

using Bridge = detail::StreamReceiveBridgeT<TestPayloads>;
using TextStream = ClientChunkStreamT<std::string, TestPayloads>;

inline TestPayloads::Stream item(std::string_view bytes) {
  return TestPayloads::Stream{drosk::IoChunk::copyBuffer(bytes)};
}

inline drosk::Try<std::string> decodeText(drosk::Try<TestPayloads::Stream>&& t) {
  if (t.hasException()) return drosk::Try<std::string>(std::move(t.exception()));
  return drosk::Try<std::string>(t.value().payload->to<std::string>());
}

// Runs what it was given when told to, on the calling thread.
class ManualExecutor final : public drosk::Executor {
 public:
  void add(Func f) override {
    std::lock_guard g(m_);
    q_.push_back(std::move(f));
  }
  std::size_t drain() {
    std::size_t n = 0;
    for (;;) {
      Func f;
      {
        std::lock_guard g(m_);
        if (q_.empty()) return n;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
      ++n;
    }
  }

 private:
  std::mutex m_;
  std::deque<Func> q_;
};

// The transport's side of one stream: records what the bridge asks of it.
class FakeServer final : public StreamServerCallbackBase {
 public:
  bool onStreamRequestN(std::int32_t n) override {
    std::lock_guard g(m_);
    grants_.push_back(n);
    return true;
  }
  void onStreamCancel() override {
    std::lock_guard g(m_);
    ++cancels_;
    cancelThread_ = std::this_thread::get_id();
  }
  std::thread::id cancelThread() {
    std::lock_guard g(m_);
    return cancelThread_;
  }
  std::vector<std::int32_t> grants() {
    std::lock_guard g(m_);
    return grants_;
  }
  int cancels() {
    std::lock_guard g(m_);
    return cancels_;
  }

 private:
  std::mutex m_;
  std::vector<std::int32_t> grants_;
  int cancels_ = 0;
  std::thread::id cancelThread_;
};

// Takes the bridge handle out of the first response.
class FirstResponseCatcher final : public detail::FirstResponseClientCallback<TestPayloads> {
 public:
  void onFirstResponse(TestPayloads::First&& payload, BridgePtr bridge) override {
    first = std::move(payload.text);
    handle = std::move(bridge);
  }
  void onFirstResponseError(drosk::exception_holder ew) override { error = std::move(ew); }

  std::string first;
  BridgePtr handle;
  drosk::exception_holder error;
};

}  // namespace tarn::testing
