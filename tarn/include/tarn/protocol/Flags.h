// The three process flags the protocol readers and writers consult.
//
// This is a seam: until the runtime's flag mechanism is shared with the rest
// of the native side, each flag is a relaxed atomic holding its compiled
// default. Hosts (and tests) may set them before traffic starts; readers copy
// the limits at construction and `skip`/`skip_n` read the depth on every call.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarn::flags {

struct ProtocolFlag {
  const char* name;
  const char* help;
  std::atomic<std::int32_t> value;

  std::int32_t get() const noexcept { return value.load(std::memory_order_relaxed); }
  void set(std::int32_t v) noexcept { value.store(v, std::memory_order_relaxed); }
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
