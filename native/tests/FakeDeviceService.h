// A test double of the device service's RPC client: what the service
// session asked of it, and the replies and stream items a test makes it
// give. The connector it hands out counts connections and makes clients
// that share this record.
#pragma once

#include "TessarineNative/service/DeviceServiceClient.h"

#include "drosk/io/async/IoLoop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessarine::testing {

class FakeDeviceService : public std::enable_shared_from_this<FakeDeviceService> {
 public:
  enum class Heartbeat { Answer, Fail, Silent };

  // Replies to later heartbeats.
  std::atomic<Heartbeat> heartbeatReply{Heartbeat::Answer};
  // When set, the connector throws (a launch ending by an exception).
  std::atomic<bool> connectorThrows{false};

  std::atomic<int> connections{0};
  std::atomic<int> heartbeats{0};
  std::atomic<int> clientsAlive{0};
  std::atomic<int> cancels{0};
  // Cancels made on another thread than the event base's.
  std::atomic<int> cancelsOffLoop{0};

  // When set, a video subscription waits (up to five seconds) until
  // releaseVideoSubscription is called; videoSubscriptionWaiting tells that
  // one is waiting, videoSubscriptionTimedOut that one gave up.
  std::atomic<bool> holdVideoSubscription{false};
  std::atomic<bool> videoSubscriptionWaiting{false};
  std::atomic<bool> videoSubscriptionTimedOut{false};
  void releaseVideoSubscription() {
    std::lock_guard lock(mutex_);
    videoReleased_ = true;
    videoReleasedChanged_.notify_all();
  }

  struct Subscription {
    std::string kind;  // "trace" or "video"
    std::string traceConfig;
    VideoSubscribeArguments video{};
    bool onLoop = false;  // made on the event-base thread
  };
  std::vector<Subscription> subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
  }
  std::vector<std::uint16_t> ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }

  // Hands an item to the newest subscription's sink, on the event-base
  // thread, as a stream would.
  void pushTrace(std::string chunk) {
    std::lock_guard lock(mutex_);
    if (traceSink_ && loop_) loop_->runInIoLoopThreadAlwaysEnqueue([sink = traceSink_, chunk] { sink(chunk); });
  }
  void pushVideo(VideoInputPacket packet) {
    std::lock_guard lock(mutex_);
    if (videoSink_ && loop_) loop_->runInIoLoopThreadAlwaysEnqueue([sink = videoSink_, packet] { sink(packet); });
  }
  // Fails the newest trace subscription's stream with `what`, as a stream
  // that ends on an error would.
  void failTrace(std::string what) {
    std::lock_guard lock(mutex_);
    if (traceFailed_ && loop_) {
      loop_->runInIoLoopThreadAlwaysEnqueue([failed = traceFailed_, what] {
        failed(std::make_exception_ptr(std::runtime_error(what)));
      });
    }
  }

  ServiceConnector connector() {
    // Held weakly: what the service keeps from a subscription (a failure
    // callback holds the session environment, which holds this connector)
    // must not keep the service alive past the test.
    return [weak = weak_from_this()](drosk::IoLoop& loop, std::uint16_t port) -> std::unique_ptr<DeviceServiceClient> {
      const std::shared_ptr<FakeDeviceService> self = weak.lock();
      if (!self || self->connectorThrows) throw std::runtime_error("cannot connect");
      ++self->connections;
      {
        std::lock_guard lock(self->mutex_);
        self->ports_.push_back(port);
        self->loop_ = &loop;
      }
      return std::make_unique<Client>(self, loop);
    };
  }

 private:
  class Client : public DeviceServiceClient {
   public:
    Client(std::shared_ptr<FakeDeviceService> service, drosk::IoLoop& loop) : service_(std::move(service)), loop_(loop) {
      ++service_->clientsAlive;
    }
    ~Client() override {
      // Calls in flight fail as the connection closes.
      for (HeartbeatDone& done : pending_) done(std::make_exception_ptr(std::runtime_error("connection closed")));
      --service_->clientsAlive;
    }

    void heartbeat(HeartbeatDone done) override {
      EXPECT_TRUE(loop_.isInIoLoopThread());
      ++service_->heartbeats;
      switch (service_->heartbeatReply.load()) {
        case Heartbeat::Answer:
          loop_.runInIoLoopThreadAlwaysEnqueue([done = std::move(done)] { done(nullptr); });
          break;
        case Heartbeat::Fail:
          loop_.runInIoLoopThreadAlwaysEnqueue(
              [done = std::move(done)] { done(std::make_exception_ptr(std::runtime_error("heartbeat failed"))); });
          break;
        case Heartbeat::Silent:
          pending_.push_back(std::move(done));
          break;
      }
    }

    // The replaced sink (which may hold the last reference to its session's
    // inlet) goes after the lock is released.
    Cancel subscribeToTrace(std::string traceConfig, std::function<void(std::string)> sink,
                            StreamFailed failed) override {
      {
        std::lock_guard lock(service_->mutex_);
        service_->subscriptions_.push_back({"trace", std::move(traceConfig), {}, loop_.isInIoLoopThread()});
        std::swap(service_->traceSink_, sink);
        std::swap(service_->traceFailed_, failed);
      }
      return cancelFunction();
    }

    Cancel subscribeToVideo(VideoSubscribeArguments arguments, std::function<void(VideoInputPacket)> sink,
                            StreamFailed) override {
      {
        std::unique_lock lock(service_->mutex_);
        if (service_->holdVideoSubscription) {
          service_->videoSubscriptionWaiting = true;
          if (!service_->videoReleasedChanged_.wait_for(lock, std::chrono::seconds(5),
                                                          [&] { return service_->videoReleased_; })) {
            service_->videoSubscriptionTimedOut = true;
          }
          service_->videoSubscriptionWaiting = false;
        }
        service_->subscriptions_.push_back({"video", "", arguments, loop_.isInIoLoopThread()});
        std::swap(service_->videoSink_, sink);
      }
      return cancelFunction();
    }

    Cancel cancelFunction() {
      return [service = service_, &loop = loop_] {
        ++service->cancels;
        if (!loop.isInIoLoopThread()) ++service->cancelsOffLoop;
      };
    }

   private:
    std::shared_ptr<FakeDeviceService> service_;
    drosk::IoLoop& loop_;
    std::vector<HeartbeatDone> pending_;
  };

  mutable std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
  std::vector<std::uint16_t> ports_;
  drosk::IoLoop* loop_ = nullptr;
  bool videoReleased_ = false;
  std::condition_variable videoReleasedChanged_;
  std::function<void(std::string)> traceSink_;
  std::function<void(VideoInputPacket)> videoSink_;
  DeviceServiceClient::StreamFailed traceFailed_;
};

}  // namespace tessarine::testing
