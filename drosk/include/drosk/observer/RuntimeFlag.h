// Runtime flags of the RPC runtime, built on observers: a flag's value is
// its override when one is set, else what the flags backend's observer
// answers for its name, else the compiled-in default. The observers are
// made on the first read. Off the manager's threads a bool or integer flag
// is read with one relaxed atomic load (possibly one change late); on them
// (inside a creator) the read goes through the observer, so a creator that
// reads a flag follows its changes.
//
// The backend is pluggable (setFlagsBackendFactory before the first read);
// the default one answers false for the three server-header rejection
// flags and nothing for any other name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "drosk/memory/LazyInit.h"
#include "drosk/observer/Observer.h"

namespace drosk::observer {

class FlagsBackend {
 public:
  virtual ~FlagsBackend() = default;
  // An observer of the flag's value from this backend (none: no value).
  virtual Observer<std::optional<bool>> getFlagObserverBool(std::string_view name) = 0;
  virtual Observer<std::optional<std::int64_t>> getFlagObserverInt64(std::string_view name) = 0;
  virtual Observer<std::optional<std::string>> getFlagObserverString(std::string_view name) = 0;
};

class DefaultFlagsBackend final : public FlagsBackend {
 public:
  Observer<std::optional<bool>> getFlagObserverBool(std::string_view name) override;
  Observer<std::optional<std::int64_t>> getFlagObserverInt64(std::string_view name) override;
  Observer<std::optional<std::string>> getFlagObserverString(std::string_view name) override;
};

using FlagsBackendFactory = std::unique_ptr<FlagsBackend> (*)();
// Only the first read of any flag consults the factory.
void setFlagsBackendFactory(FlagsBackendFactory factory) noexcept;
FlagsBackend& getFlagsBackend();

// A creator with a name, which the value observer keeps in its core.
template <class F>
struct NamedCreator {
  std::string name;
  F creator;
  auto operator()() { return creator(); }
};

template <class T>
class RuntimeFlag {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>);
  static constexpr bool kAtomic = !std::is_same_v<T, std::string>;
  using FlagObserver = std::conditional_t<kAtomic, ReadOptimizedAtomicObserver<T>, Observer<T>>;

 public:
  RuntimeFlag(std::string_view name, T defaultValue)
      : name_(name), default_(std::move(defaultValue)), override_(std::optional<T>()) {}
  RuntimeFlag(const RuntimeFlag&) = delete;
  RuntimeFlag& operator=(const RuntimeFlag&) = delete;

  // The current value (a copy for strings); from any thread. The first
  // read builds the observers; if that fails it throws, and the next read
  // tries again.
  T get() const {
    const FlagObserver* ready = ready_.load(std::memory_order_acquire);
    if (ready == nullptr) [[unlikely]]
      ready = &initialize();
    const auto& observer = *ready;
    if constexpr (kAtomic) {
      if (observer_detail::ObserverManager::inManagerThread()) return **observer.getObserver();
      return *observer;
    } else {
      return **observer;
    }
  }
  // The override wins over the backend and the default until cleared. Off
  // the manager's threads, returns once the change has spread.
  void setOverride(T value) { setOverrideValue(std::optional<T>(std::move(value))); }
  void clearOverride() { setOverrideValue(std::optional<T>()); }

  std::string_view name() const noexcept { return name_; }
  // "TARN_FLAG_<type>_<name>", the name of the flag's observer.
  std::string creatorName() const {
    const char* type = std::is_same_v<T, bool> ? "bool" : std::is_same_v<T, std::int64_t> ? "int64" : "string";
    return std::string("TARN_FLAG_") + type + "_" + std::string(name_);
  }
  // The observer of the flag's value (made by the first read).
  Observer<T> getObserver() const {
    auto& observer = initialize();
    if constexpr (kAtomic)
      return observer.getObserver();
    else
      return observer;
  }

 private:
  const FlagObserver& initialize() const {
    auto& observer = observer_.try_emplace_with([this] { return makeFlagObserver(); });
    ready_.store(&observer, std::memory_order_release);
    return observer;
  }
  void setOverrideValue(std::optional<T> value) {
    (void)get();  // the override's observer exists, so the change is seen
    override_.setValue(std::move(value));
    if (!observer_detail::ObserverManager::inManagerThread()) observer_detail::ObserverManager::waitForAllUpdates();
  }

  FlagObserver makeFlagObserver() const {
    auto& backend = getFlagsBackend();
    auto backendObserver = [&] {
      if constexpr (std::is_same_v<T, bool>)
        return backend.getFlagObserverBool(name_);
      else if constexpr (std::is_same_v<T, std::int64_t>)
        return backend.getFlagObserverInt64(name_);
      else
        return backend.getFlagObserverString(name_);
    }();
    auto creator = [overrideObserver = override_.getObserver(), backendObserver, def = default_]() -> T {
      if (auto o = *overrideObserver; o->has_value()) return **o;
      if (auto b = *backendObserver; b->has_value()) return **b;
      return def;
    };
    auto valueObserver =
        observer_detail::makeValueObserver(NamedCreator<decltype(creator)>{creatorName(), std::move(creator)});
    if constexpr (kAtomic)
      return FlagObserver(std::move(valueObserver));
    else
      return valueObserver;
  }

  std::string_view name_;
  T default_;
  SimpleObservable<std::optional<T>> override_;
  mutable LazyInit<FlagObserver> observer_;
  mutable std::atomic<const FlagObserver*> ready_{nullptr};  // set once observer_ is made
};

}  // namespace drosk::observer
