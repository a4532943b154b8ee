/*
 * Registers the serializers of the primitive types with the generated type registry, for the
 * standard protocols. Every type goes through a wrapper that turns an exception into a log entry
 * and a false result, so one failed registration does not stop those after it.
 */
#include <tarn/op/BuiltinSerializer.h>

#include <exception>

#include <fmt/format.h>

#include <tarn/Log.h>

namespace tarn::type::detail {

// An exception leaving a noexcept function ends the process, so registration errors stop here;
// what serves just the log text.
bool registerAtLoad(std::string_view what, void (*registration)()) noexcept {
  try {
    registration();
    return true;
  } catch (const std::exception& e) {
    // Building the message can itself throw, hence the inner try.
    try {
      log::error(fmt::format("Could not register {}: {}", what, e.what()));
    } catch (...) {
    }
  } catch (...) {
    log::error("Could not register a type: unknown exception");
  }
  return false;
}

namespace {
template <class Tag>
void registerTag() {
  op::registerBuiltinSerializers<Tag, TARN_STANDARD_PROTOCOLS>(getGeneratedTypeRegistry(), true);
}
}  // namespace

bool registerPrimitiveTypes() noexcept {
  bool ok = true;
  // Using &= instead of && keeps the later registrations running after a failure.
  ok &= registerAtLoad("bool", registerTag<bool_t>);
  ok &= registerAtLoad("byte", registerTag<byte_t>);
  ok &= registerAtLoad("i16", registerTag<i16_t>);
  ok &= registerAtLoad("i32", registerTag<i32_t>);
  ok &= registerAtLoad("i64", registerTag<i64_t>);
  ok &= registerAtLoad("float", registerTag<float_t>);
  ok &= registerAtLoad("double", registerTag<double_t>);
  ok &= registerAtLoad("string", registerTag<string_t>);
  ok &= registerAtLoad("binary", registerTag<binary_t>);
  return ok;
}

}  // namespace tarn::type::detail
