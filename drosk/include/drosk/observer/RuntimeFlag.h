// Runtime flags of the RPC runtime: a named value that is the override
// when one is set, else what the flags backend answers for the name, else
// the compiled-in default. Bool and integer flags are read with one
// relaxed atomic load; string flags are copied under a read lock.
//
// The backend is pluggable (setFlagsBackendFactory before the first read);
// the default one answers false for the three server-header rejection
// flags and nothing for any other name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "drosk/synchronization/Synchronized.h"

namespace drosk::observer {

class FlagsBackend {
 public:
  virtual ~FlagsBackend() = default;
  virtual std::optional<bool> getFlagBool(std::string_view name) = 0;
  virtual std::optional<std::int64_t> getFlagInt64(std::string_view name) = 0;
  virtual std::optional<std::string> getFlagString(std::string_view name) = 0;
};

class DefaultFlagsBackend final : public FlagsBackend {
 public:
  std::optional<bool> getFlagBool(std::string_view name) override;
  std::optional<std::int64_t> getFlagInt64(std::string_view) override { return std::nullopt; }
  std::optional<std::string> getFlagString(std::string_view) override { return std::nullopt; }
};

using FlagsBackendFactory = std::unique_ptr<FlagsBackend> (*)();
// Only the first read of any flag consults the factory.
void setFlagsBackendFactory(FlagsBackendFactory factory) noexcept;
FlagsBackend& getFlagsBackend();

template <class T>
class RuntimeFlag {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>);
  static constexpr bool kAtomic = !std::is_same_v<T, std::string>;

 public:
  RuntimeFlag(std::string_view name, T defaultValue) : name_(name), default_(std::move(defaultValue)) {}

  T get() const {
    if (!initialized_.load(std::memory_order_acquire)) initialize();
    if constexpr (kAtomic)
      return current_.load(std::memory_order_relaxed);
    else
      return current_.copy();
  }
  // The override wins over the backend and the default until cleared.
  void setOverride(T value) {
    initialize();
    override_.withWLock([&](std::optional<T>& o) { o = std::move(value); });
    recompute();
  }
  void clearOverride() {
    initialize();
    override_.withWLock([](std::optional<T>& o) { o.reset(); });
    recompute();
  }

  std::string_view name() const noexcept { return name_; }
  // "TARN_FLAG_<type>_<name>", the name under which the flag's value is known.
  std::string creatorName() const {
    const char* type = std::is_same_v<T, bool> ? "bool" : std::is_same_v<T, std::int64_t> ? "int64" : "string";
    return std::string("TARN_FLAG_") + type + "_" + std::string(name_);
  }

 private:
  void initialize() const {
    std::call_once(init_, [this] {
      recompute();
      initialized_.store(true, std::memory_order_release);
    });
  }
  void recompute() const {
    std::lock_guard g(update_);
    std::optional<T> v = override_.copy();
    if (!v) {
      auto& backend = getFlagsBackend();
      if constexpr (std::is_same_v<T, bool>)
        v = backend.getFlagBool(name_);
      else if constexpr (std::is_same_v<T, std::int64_t>)
        v = backend.getFlagInt64(name_);
      else
        v = backend.getFlagString(name_);
    }
    T value = v ? std::move(*v) : default_;
    if constexpr (kAtomic)
      current_.store(value, std::memory_order_relaxed);
    else
      current_.swap(value);
  }

  std::string_view name_;
  T default_;
  Synchronized<std::optional<T>> override_;
  mutable std::once_flag init_;
  mutable std::atomic<bool> initialized_{false};
  mutable std::mutex update_;
  mutable std::conditional_t<kAtomic, std::atomic<T>, Synchronized<std::string>> current_{};
};

}  // namespace drosk::observer
