// The three process flags the protocol readers and writers consult.
//
// Each is a command-line flag of the process (registered when the library
// loads, so a host's flag parsing sets it by name), reached here through a
// small handle. Hosts (and tests) may set them before traffic starts;
// readers copy the limits at construction and `skip`/`skip_n` read the
// depth on every call. Reads and sets through a handle are relaxed atomic
// accesses, safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarn::flags {

struct ProtocolFlag {
  const char* name;
  const char* help;
  std::int32_t* storage;  // the process flag's own variable

  std::int32_t get() const noexcept { return std::atomic_ref<std::int32_t>(*storage).load(std::memory_order_relaxed); }
  void set(std::int32_t v) const noexcept {
    std::atomic_ref<std::int32_t>(*storage).store(v, std::memory_order_relaxed);
  }
};

// "How many nested struct/list/set/map are allowed", default 12000.
ProtocolFlag& tarn_protocol_max_depth() noexcept;
// "Limit on string size when deserializing tarn, 0 is no limit", default 0.
ProtocolFlag& tarn_protocol_reader_string_limit() noexcept;
// "Limit on container size when deserializing tarn, 0 is no limit", default 0.
ProtocolFlag& tarn_protocol_reader_container_limit() noexcept;

// Sets a flag for the lifetime of the object and restores the old value.
class ScopedFlag {
 public:
  ScopedFlag(ProtocolFlag& flag, std::int32_t v) noexcept : flag_(flag), old_(flag.get()) { flag.set(v); }
  ~ScopedFlag() { flag_.set(old_); }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  ProtocolFlag& flag_;
  std::int32_t old_;
};

}  // namespace tarn::flags
