/*
 * Registers the value model's struct types with the conformance layer and reports whether that
 * worked. Each type has its own entry point, and registerValueModelTypes calls all five and
 * combines their results. Every entry point goes through registerOnce, whose flags exist
 * separately for each type and tag, so a direct call and a call through the combined function
 * share one guard.
 */
#include <tarn/idl/ValueModelTypes.h>

#include <atomic>

#include <tarn/conformance/AnySerializer.h>
#include <tarn/idl/MaskedProtocolData-inl.h>

namespace tarn::type::detail {
namespace {

// Runs the registration of T once per process; later calls give the first
// one's result.
template <class T, class Tag>
bool registerOnce() noexcept {
  static std::atomic<bool> started{false};
  static std::atomic<bool> succeeded{false};
  // exchange sets the flag and reads its old value in one step, so exactly one caller sees false
  // and goes on to register.
  if (started.exchange(true, std::memory_order_acq_rel)) return succeeded.load(std::memory_order_acquire);
  const bool ok = conformance::detail::registerGeneratedStructAtLoad<T, Tag>();
  succeeded.store(ok, std::memory_order_release);
  return ok;
}

}  // namespace

// &= does not short-circuit as && would: if Object fails, the other four are still registered and
// the result is false.
bool registerValueModelTypes() noexcept {
  bool ok = protocol::detail::detail::__tarngen_static_init_Object();
  ok &= protocol::detail::detail::__tarngen_static_init_Value();
  ok &= protocol::__tarngen_static_init_MaskedData();
  ok &= protocol::__tarngen_static_init_EncodedValue();
  ok &= protocol::__tarngen_static_init_MaskedProtocolData();
  return ok;
}

}  // namespace tarn::type::detail

namespace tarn::protocol::detail::detail {
bool __tarngen_static_init_Object() noexcept {
  return type::detail::registerOnce<ObjectWrapper, type::ObjectTag>();
}
bool __tarngen_static_init_Value() noexcept {
  return type::detail::registerOnce<ValueWrapper, type::ValueTag>();
}
}  // namespace tarn::protocol::detail::detail

namespace tarn::protocol {
bool __tarngen_static_init_MaskedData() noexcept {
  return type::detail::registerOnce<MaskedData, type::MaskedDataTag>();
}
bool __tarngen_static_init_EncodedValue() noexcept {
  return type::detail::registerOnce<EncodedValue, type::EncodedValueTag>();
}
bool __tarngen_static_init_MaskedProtocolData() noexcept {
  return type::detail::registerOnce<MaskedProtocolData, type::MaskedProtocolDataTag>();
}
}  // namespace tarn::protocol
