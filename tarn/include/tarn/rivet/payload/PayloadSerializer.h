// The payload serializer: one of the three packing strategies (the default,
// the checksum strategy, the custom-compression strategy), through which
// the Rivet client packs what it sends and unpacks what it receives.
//
// A serializer is never changed once built; a holder replaces it as a
// whole. Readers reach it through a Ptr, which protects it with a hazard
// pointer: a holder that installs another serializer retires the one it
// replaces, and the hazard-pointer domain frees that one only once no Ptr
// protects it any more. Getting, using and replacing are lock-free and may
// run on any threads at once.
//
// The process-wide serializer (getInstance) holds the default strategy
// unless one is installed; a connection that agreed on a custom compressor
// keeps a holder of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include <drosk/synchronization/HazardPointer.h>

#include <tarn/rivet/payload/ChecksumPayloadSerializerStrategy.h>
#include <tarn/rivet/payload/CustomCompressionPayloadSerializerStrategy.h>
#include <tarn/rivet/payload/DefaultPayloadSerializerStrategy.h>

namespace tarn::rivet {

// A requested checksum that the installed strategy does not compute is
// sent as NONE (warned about once per process).
void dropUnsupportedChecksum(Checksum& checksum);

class PayloadSerializer : public drosk::hazard_obj_base<PayloadSerializer> {
 public:
  using Strategy = std::variant<DefaultPayloadSerializerStrategy,
                                ChecksumPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>,
                                CustomCompressionPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>>;

  // A serializer and the hazard pointer that keeps it alive. Empty when
  // default-constructed or moved from.
  class Ptr {
   public:
    Ptr() noexcept = default;
    Ptr(PayloadSerializer* serializer, drosk::HazardPointer protection) noexcept
        : serializer_(serializer), protection_(std::move(protection)) {}
    Ptr(Ptr&& o) noexcept
        : serializer_(std::exchange(o.serializer_, nullptr)), protection_(std::move(o.protection_)) {}
    Ptr& operator=(Ptr&& o) noexcept {
      if (this != &o) {
        serializer_ = std::exchange(o.serializer_, nullptr);
        protection_ = std::move(o.protection_);
      }
      return *this;
    }
    ~Ptr() = default;  // the hazard pointer clears its protection

    PayloadSerializer* get() const noexcept { return serializer_; }
    PayloadSerializer* operator->() const noexcept { return serializer_; }
    PayloadSerializer& operator*() const noexcept { return *serializer_; }
    explicit operator bool() const noexcept { return serializer_ != nullptr; }

   private:
    PayloadSerializer* serializer_ = nullptr;
    drosk::HazardPointer protection_;
  };

  // One replaceable serializer. Built empty; get() installs a serializer
  // with the default strategy when it finds none.
  class PayloadSerializerHolder {
   public:
    explicit PayloadSerializerHolder(drosk::hazard_domain& domain = drosk::default_hazard_domain()) noexcept
        : domain_(&domain) {}
    PayloadSerializerHolder(const PayloadSerializerHolder&) = delete;
    PayloadSerializerHolder& operator=(const PayloadSerializerHolder&) = delete;
    // Retires the serializer it holds.
    ~PayloadSerializerHolder();

    Ptr get();
    // Installs the serializer (null empties the holder); the one it
    // replaces is retired.
    void reset(std::unique_ptr<PayloadSerializer> serializer);
    template <class S>
    void emplace(S&& strategy) {
      reset(std::make_unique<PayloadSerializer>(std::forward<S>(strategy)));
    }

   private:
    std::atomic<PayloadSerializer*> serializer_{nullptr};
    drosk::hazard_domain* domain_;
  };

  explicit PayloadSerializer(Strategy strategy) noexcept : strategy_(std::move(strategy)) {}
  PayloadSerializer(const PayloadSerializer&) = delete;
  PayloadSerializer& operator=(const PayloadSerializer&) = delete;
  ~PayloadSerializer() = default;

  // The process-wide serializer.
  static Ptr getInstance() { return instanceHolder().get(); }
  // The holder of the process-wide serializer, to install another; kept
  // until the process ends.
  static PayloadSerializerHolder& instanceHolder();

  // 0 default, 1 checksum, 2 custom compression.
  std::size_t strategyIndex() const noexcept { return strategy_.index(); }
  const Strategy& strategy() const noexcept { return strategy_; }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), strategy_);
  }

  // Packs metadata and data as the strategy does. A requested checksum
  // that only the checksum strategy computes is sent as NONE by the others.
  template <class Metadata>
  Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds, bool useBinary,
                      drosk::IoTransport* transport, BufferAllocator* allocate = nullptr) const {
    return std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (!std::is_same_v<S, ChecksumPayloadSerializerStrategy<DefaultPayloadSerializerStrategy>>) {
            if (auto checksum = metadata->checksum_ref()) dropUnsupportedChecksum(*checksum);
          }
          return s.packWithFds(metadata, std::move(data), std::move(fds), useBinary, transport, allocate);
        },
        strategy_);
  }

  // T is FirstResponsePayload or StreamPayload.
  template <class T>
  drosk::Try<T> unpack(Payload&& payload, bool useBinary) const {
    return std::visit([&](const auto& s) { return s.template unpack<T>(std::move(payload), useBinary); }, strategy_);
  }

  template <class M>
  static std::size_t unpackCompact(M& out, const drosk::IoChunk* chain) {
    return DefaultPayloadSerializerStrategy::unpackCompact(out, chain);
  }
  template <class M>
  static std::unique_ptr<drosk::IoChunk> packCompact(const M& value) {
    return DefaultPayloadSerializerStrategy::packCompact(value);
  }

 private:
  Strategy strategy_;
};

using PayloadSerializerHolder = PayloadSerializer::PayloadSerializerHolder;

}  // namespace tarn::rivet
