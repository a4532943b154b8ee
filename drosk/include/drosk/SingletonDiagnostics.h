// Fixed reports of the process-singleton registry: how a singleton type is
// named, the misuses that end the process (fatal report, then abort), the
// ones that throw, the message of a scope guard whose callback threw, and
// the check that one process-wide instance keyed by a template and key
// types is never created with different trailing types.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

namespace drosk::detail {

struct DefaultTag {};

// A singleton's type and tag.
struct TypeDescriptor {
  const std::type_info* type;
  const std::type_info* tag;
  // The demangled type, plus "/" and the demangled tag unless it is the
  // default tag.
  std::string name() const;
};

[[noreturn]] void singletonWarnDoubleRegistrationAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnLeakyDoubleRegistrationAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnLeakyInstantiatingNotRegisteredAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnRegisterMockEarlyAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnCreateCircularDependencyAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnCreateUnregisteredAndAbort(const TypeDescriptor& type);
[[noreturn]] void singletonWarnCreateBeforeRegistrationCompleteAndAbort(const TypeDescriptor& type);
// Throw std::logic_error / std::runtime_error with the fixed texts.
[[noreturn]] void singletonThrowNullCreator(const std::type_info& type);
[[noreturn]] void singletonThrowGetInvokedAfterDestruction(const TypeDescriptor& type);

struct ScopeGuardImplBase {
  // Reports that a scope guard's callback threw, then ends the process
  // through std::terminate with that exception current.
  [[noreturn]] static void terminate() noexcept;
};

template <class T>
struct tag_t {};

class SingletonDuplicateCheck {
 public:
  template <template <class...> class>
  struct key_t {};

  struct Value {
    const std::type_info* templateKey;   // null until first set
    const std::type_info* const* types;  // key types, then mapped types
    std::uint32_t keyCount;
    std::uint32_t mappedCount;
  };
  struct Arg {
    Value local;
    Value* (*global)();  // the process-wide Value of the same key
  };

  // Records the first Value for its key; a later one with the same template
  // and key types but other mapped types aborts after printing both, and
  // one with another template or key types ends through std::terminate
  // ("mismatched unique instance").
  static void enforce(Arg& arg) noexcept;
  // The reduced name of a wrapper type's demangled name: the text between
  // its first '<' and its last character, trailing blanks removed.
  static std::string innerName(const std::type_info& t);
  static std::string render(const Value& v);
};

}  // namespace drosk::detail
