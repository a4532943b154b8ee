#include "drosk/SingletonDiagnostics.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "drosk/Demangle.h"
#include "drosk/Diagnostics.h"
#include "drosk/Exception.h"

namespace drosk::detail {

std::string TypeDescriptor::name() const {
  std::string n = demangle(type->name()).toStdString();
  if (tag->name() != typeid(DefaultTag).name()) {
    n += '/';
    n += demangle(tag->name()).toStdString();
  }
  return n;
}

namespace {

[[noreturn]] void fatal(const std::string& message) { DROSK_SAFE_FATAL(message.c_str()); }

}  // namespace

void singletonWarnDoubleRegistrationAndAbort(const TypeDescriptor& type) {
  fatal("Double registration of singletons of the same underlying type; check for multiple "
        "definitions of type drosk::Singleton<" + type.name() + ">");
}
void singletonWarnLeakyDoubleRegistrationAndAbort(const TypeDescriptor& type) {
  fatal("Double registration of singletons of the same underlying type; check for multiple "
        "definitions of type drosk::NeverDestroyedSingleton<" + type.name() + ">");
}
void singletonWarnLeakyInstantiatingNotRegisteredAndAbort(const TypeDescriptor& type) {
  fatal("Creating instance for unregistered singleton: " + type.name());
}
void singletonWarnRegisterMockEarlyAndAbort(const TypeDescriptor& type) {
  fatal("Registering mock before singleton was registered: " + type.name());
}
void singletonWarnCreateCircularDependencyAndAbort(const TypeDescriptor& type) {
  fatal("circular singleton dependency: " + type.name());
}
void singletonWarnCreateUnregisteredAndAbort(const TypeDescriptor& type) {
  fatal("Creating instance for unregistered singleton: " + type.name());
}
void singletonWarnCreateBeforeRegistrationCompleteAndAbort(const TypeDescriptor& type) {
  fatal("Singleton " + type.name() + " requested before finishRegistration() had run.");
}

void singletonThrowNullCreator(const std::type_info& type) {
  raise_exception_<std::logic_error>("nullptr_t should be passed if you want " +
                                     demangle(type.name()).toStdString() +
                                     " to be default constructed");
}

void singletonThrowGetInvokedAfterDestruction(const TypeDescriptor& type) {
  raise_exception_<std::runtime_error>(
      "Raw pointer to a singleton requested after its destruction. Singleton type is: " +
      type.name());
}

void ScopeGuardImplBase::terminate() noexcept {
  std::cerr << "Terminating: a drosk::ScopeGuard callback threw an exception.\n";
  std::rethrow_exception(std::current_exception());
}

// ---- unique-instance check ----

namespace {

bool sameType(const std::type_info* a, const std::type_info* b) noexcept {
  return a == b || a->name() == b->name() || std::strcmp(a->name(), b->name()) == 0;
}

bool sameList(const std::type_info* const* a, std::uint32_t na, const std::type_info* const* b,
              std::uint32_t nb) noexcept {
  if (na != nb) return false;
  for (std::uint32_t i = 0; i < na; ++i)
    if (!sameType(a[i], b[i])) return false;
  return true;
}

std::string joinTypes(const std::type_info* const* types, std::uint32_t n) {
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += SingletonDuplicateCheck::innerName(*types[i]);
  }
  return out;
}

[[noreturn]] void mismatched() noexcept {
  terminate_raising_<std::logic_error>("mismatched unique instance");
}

}  // namespace

std::string SingletonDuplicateCheck::innerName(const std::type_info& t) {
  const std::string full = demangle(t.name()).toStdString();
  const auto open = full.find('<');
  if (open == std::string::npos || full.size() < open + 2) return full;
  std::string inner = full.substr(open + 1, full.size() - open - 2);
  while (!inner.empty() && inner.back() == ' ') inner.pop_back();
  return inner;
}

std::string SingletonDuplicateCheck::render(const Value& v) {
  return innerName(*v.templateKey) + "<" + joinTypes(v.types, v.keyCount) + ", " +
         joinTypes(v.types + v.keyCount, v.mappedCount) + ">";
}

void SingletonDuplicateCheck::enforce(Arg& arg) noexcept {
  Value* global = arg.global();
  if (!global->templateKey) {
    *global = arg.local;
    return;
  }
  const Value& mine = arg.local;
  if (!sameType(global->templateKey, mine.templateKey) ||
      !sameList(global->types, global->keyCount, mine.types, mine.keyCount))
    mismatched();
  if (sameList(global->types + global->keyCount, global->mappedCount, mine.types + mine.keyCount,
               mine.mappedCount))
    return;
  try {
    std::cerr << "Overloaded unique instance over <" << joinTypes(mine.types, mine.keyCount)
              << ", ...> with differing trailing arguments:\n  " << render(*global) << "\n  "
              << render(mine) << "\n";
  } catch (...) {
  }
  std::abort();
}

}  // namespace drosk::detail
