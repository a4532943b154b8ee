// The runtime flags and the pluggable functions of the RPC runtime.
//
// A flag is a named, typed setting (bool, int64 or string) with a compiled
// default. Its value is the in-process override when one is set, else what
// the flags backend answers for its name, else the default; bool and int64
// reads are one atomic load after the first. Every flag has one wrapper,
// made by its accessor TARN_FLAG_WRAPPER__<name>() and registered by name
// when the library loads.
//
// A pluggable function is a hook point with a default implementation; a
// build may select another implementation once, before the first call.
// Whatever the first caller selects stays selected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <drosk/observer/RuntimeFlag.h>

namespace tarn::detail {

using FlagsBackend = drosk::observer::FlagsBackend;

template <class T>
class FlagWrapper;

// Adds name -> wrapper to the registry of the wrapper's type; a name that is
// already there keeps its first wrapper.
void registerFlagWrapper(std::string_view name, FlagWrapper<bool>* wrapper);
void registerFlagWrapper(std::string_view name, FlagWrapper<std::int64_t>* wrapper);
void registerFlagWrapper(std::string_view name, FlagWrapper<std::string>* wrapper);
// The wrapper registered under `name`, or null.
template <class T>
FlagWrapper<T>* findRegisteredFlagWrapper(std::string_view name);

template <class T>
class FlagWrapper {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>);

 public:
  // `name` must refer to storage that lives for the whole process.
  FlagWrapper(std::string_view name, T defaultValue) : flag_(name, std::move(defaultValue)) {
    registerFlagWrapper(name, this);
  }
  FlagWrapper(const FlagWrapper&) = delete;
  FlagWrapper& operator=(const FlagWrapper&) = delete;

  // The current value (a copy for strings); callable from any thread.
  T get() const { return flag_.get(); }
  std::string_view name() const noexcept { return flag_.name(); }
  // The name of the flag's observer: "TARN_FLAG_<bool|int64|string>_<name>".
  std::string observerName() const { return flag_.creatorName(); }

  // The in-process override slot: wins over the backend and the default.
  void setOverride(T value) { flag_.setOverride(std::move(value)); }
  void clearOverride() { flag_.clearOverride(); }

 private:
  drosk::observer::RuntimeFlag<T> flag_;
};

// The process-wide backend: what the pluggable createFlagsBackend returns,
// or the default backend when that is null. Made on first use, never freed.
FlagsBackend& getFlagsBackend();

template <class Signature>
class ReplaceableHook;

template <class R, class... Args>
class ReplaceableHook<R(Args...)> {
 public:
  using Function = R (*)(Args...);

  constexpr explicit ReplaceableHook(Function defaultImpl) noexcept : default_(defaultImpl) {}
  ReplaceableHook(const ReplaceableHook&) = delete;
  ReplaceableHook& operator=(const ReplaceableHook&) = delete;

  R operator()(Args... args) const {
    Function f = selected_.load(std::memory_order_acquire);
    if (f == nullptr) [[unlikely]]
      f = choose_slow();
    return f(std::forward<Args>(args)...);
  }

  // The implementation to call: the selected one, or the default, selected
  // now for good.
  Function choose_slow() const noexcept {
    for (;;) {
      Function f = selected_.load(std::memory_order_acquire);
      if (f != nullptr) return f;
      Function expected = nullptr;
      if (selected_.compare_exchange_strong(expected, default_, std::memory_order_acq_rel)) return default_;
      if (expected != nullptr) return expected;
    }
  }

  // Selects `impl` unless an implementation is selected already (by an
  // earlier replacement or a first call); true when `impl` was selected.
  bool replace(Function impl) noexcept {
    Function expected = nullptr;
    return impl != nullptr && selected_.compare_exchange_strong(expected, impl, std::memory_order_acq_rel);
  }

  Function defaultImplementation() const noexcept { return default_; }

 private:
  mutable std::atomic<Function> selected_{nullptr};
  Function default_;
};

}  // namespace tarn::detail

// The flags of the RPC runtime, read as TARN_FLAG_WRAPPER__<name>().get().
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__enable_interaction_overload_protection_server();
::tarn::detail::FlagWrapper<std::int64_t>& TARN_FLAG_WRAPPER__tarn_client_checksum_sampling_rate();
::tarn::detail::FlagWrapper<std::int64_t>& TARN_FLAG_WRAPPER__rivet_client_max_version();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__rivet_client_enable_bidirectional_propagation();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__rivet_client_new_protocol_key();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__rivet_client_binary_rpc_metadata_encoding();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__rivet_client_rivet_skip_protocol_key();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__rivet_client_set_eor_flag();
::tarn::detail::FlagWrapper<std::string>& TARN_FLAG_WRAPPER__rivet_frame_parser();
::tarn::detail::FlagWrapper<std::int64_t>& TARN_FLAG_WRAPPER__rivet_allocating_parser_min_buffer_size();

namespace tarn {
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__enable_client_interceptor_framework_metadata();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__enable_service_interceptor_framework_metadata();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__disable_all_client_interceptors();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__disable_all_service_interceptors();
::tarn::detail::FlagWrapper<std::string>& TARN_FLAG_WRAPPER__disabled_service_interceptors();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__enable_python_client_interceptors();
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__enable_rust_client_interceptors();
}  // namespace tarn

namespace tarn::rivet {
::tarn::detail::FlagWrapper<bool>& TARN_FLAG_WRAPPER__rivet_enable_frame_relative_alignment();
}  // namespace tarn::rivet
