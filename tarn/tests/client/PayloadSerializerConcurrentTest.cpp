// The payload serializer replaced while other threads pack and unpack with
// it: every reader works on a serializer that is alive (the sanitizers
// watch), a serializer replaced while read is freed only once its readers
// let go, and threads that find the holder empty at once install one.
#include <tarn/rivet/payload/PayloadSerializer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tarn::rivet {
namespace {

// Tags what it compresses with its generation, so that a reader can tell
// the compressor it used was whole.
struct TaggingCompressor final : CustomCompressor {
  TaggingCompressor(std::atomic<int>& live, char tag) : live_(live), tag_(tag) { live_.fetch_add(1); }
  ~TaggingCompressor() override {
    tag_ = 0;
    live_.fetch_sub(1);
  }
  std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    return drosk::IoChunk::copyBuffer(std::string(1, tag_) + data->to<std::string>());
  }
  std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data) override {
    std::string s = data->to<std::string>();
    if (s.empty() || s[0] != tag_) throw std::runtime_error("foreign data");
    return drosk::IoChunk::copyBuffer(s.substr(1));
  }
  std::atomic<int>& live_;
  char tag_;
};

using Custom = CustomCompressionPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>;

// Packs and unpacks `data` as a custom-compressed stream item.
bool roundTrips(const PayloadSerializer& serializer, const std::string& data) {
  StreamPayloadMetadata md;
  md.set_compression(CompressionAlgorithm::CUSTOM);
  Payload packed = serializer.packWithFds(&md, drosk::IoChunk::copyBuffer(data), {}, false, nullptr);
  auto item = serializer.unpack<StreamPayload>(std::move(packed), false);
  return item.hasValue() && item->payload->to<std::string>() == data;
}

TEST(PayloadSerializerConcurrentTest, ReadersUseTheSerializerWhileItIsSwapped) {
  constexpr int kReaders = 4;
  constexpr int kSwaps = 20000;
  std::atomic<int> live{0};
  std::atomic<int> failures{0};
  std::atomic<long> uses{0};
  {
    drosk::hazard_domain domain;
    PayloadSerializerHolder holder(domain);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        const std::string data = "item " + std::to_string(r);
        while (!stop.load(std::memory_order_acquire)) {
          // The default strategy sends CUSTOM data as it is; a custom one
          // takes off the tag it put on.
          if (!roundTrips(*holder.get(), data)) failures.fetch_add(1);
          uses.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (int i = 0; i < kSwaps || uses.load(std::memory_order_relaxed) < 4000; ++i) {
      if (i % 3 == 0) holder.emplace(DefaultPayloadSerializerStrategy());
      else holder.emplace(Custom({std::make_shared<TaggingCompressor>(live, char('A' + i % 26))}));
      if (i % 50 == 0) domain.set_due_time(0);  // reclaim now and then, while readers hold some
    }
    stop.store(true, std::memory_order_release);
  }
  EXPECT_EQ(failures.load(), 0);
  // The holder retired its last serializer and the domain freed the rest.
  EXPECT_EQ(live.load(), 0);
}

TEST(PayloadSerializerConcurrentTest, AHeldSerializerIsFreedOnlyAfterItsReadersLetGo) {
  constexpr int kReaders = 4;
  std::atomic<int> held{0};    // the serializer the readers hold
  std::atomic<int> others{0};  // the ones installed after it
  std::atomic<int> failures{0};
  {
    drosk::hazard_domain domain;
    PayloadSerializerHolder holder(domain);
    holder.emplace(Custom({std::make_shared<TaggingCompressor>(held, 'H')}));
    std::latch holding(kReaders + 1);
    std::atomic<bool> letGo{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        PayloadSerializer::Ptr serializer = holder.get();
        holding.arrive_and_wait();
        const std::string data = "held " + std::to_string(r);
        // Keeps using it while it is replaced and reclamation runs.
        while (!letGo.load(std::memory_order_acquire)) {
          if (!roundTrips(*serializer, data)) failures.fetch_add(1);
        }
      });
    }
    holding.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) {
      domain.set_due_time(0);  // the next retire reclaims what no reader protects
      holder.emplace(Custom({std::make_shared<TaggingCompressor>(others, char('a' + i % 26))}));
    }
    EXPECT_EQ(held.load(), 1);
    EXPECT_LE(others.load(), 2);  // the replaced ones nobody held are gone
    letGo.store(true, std::memory_order_release);
    readers.clear();  // joins: every reader has let go

    domain.set_due_time(0);
    holder.emplace(DefaultPayloadSerializerStrategy());
    EXPECT_EQ(held.load(), 0);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(others.load(), 0);
}

TEST(PayloadSerializerConcurrentTest, ThreadsFindingItEmptyInstallOneSerializer) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    drosk::hazard_domain domain;
    PayloadSerializerHolder holder(domain);
    std::vector<PayloadSerializer*> seen(kThreads);
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          PayloadSerializer::Ptr serializer = holder.get();
          if (roundTrips(*serializer, "first")) seen[i] = serializer.get();
        });
      }
    }
    for (auto* p : seen) ASSERT_EQ(p, seen[0]) << "round " << round;
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(holder.get().get(), seen[0]);
    EXPECT_EQ(seen[0]->strategyIndex(), 0u);
  }
}

}  // namespace
}  // namespace tarn::rivet
