// Strong integer identifiers of the type system: a field id (i16 on the
// wire) and a value identifier (i64 on the wire), and the base-type code of
// an encoded value. Each compares and hashes as its integer.
#pragma once

#include <cstdint>

namespace tarn::type {

enum class FieldId : std::int16_t {};
enum class ValueId : std::int64_t {};
enum class BaseType : std::int16_t { Void = 0 };

}  // namespace tarn::type
