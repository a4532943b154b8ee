/*
 * Turns broken singleton rules into failures that name the singleton involved. Misuse that leaves
 * no sensible way to continue goes through fatal(), which never returns, while a null creator or a
 * late pointer request throws an exception that the caller can catch. Most messages get their type
 * text from TypeDescriptor::name().
 */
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

// A tag other than DefaultTag is appended after a slash, so type Foo with tag Bar reads "Foo/Bar"
// and can be told apart from plain "Foo" in a message.
std::string TypeDescriptor::name() const {
  std::string n = demangle(type->name()).toStdString();
  if (tag->name() != typeid(DefaultTag).name()) {
    n += '/';
    n += demangle(tag->name()).toStdString();
  }
  return n;
}

namespace {

// The [[noreturn]] promise holds only while DROSK_SAFE_FATAL does not return; coming back from
// here would be undefined behaviour.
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
  fatal("Singleton " + type.name() +
        " requested before finishRegistration() had run.\n"
        "Call drosk::init from main(), and request no singleton before main() starts.");
}

// Takes a bare type_info, not a descriptor, so the message carries no tag.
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

// Must be called while an exception is being handled, since current_exception() would otherwise be
// null. The rethrow cannot leave a noexcept function, so it ends in std::terminate.
void ScopeGuardImplBase::terminate() noexcept {
  std::cerr << "Terminating: a drosk::ScopeGuard callback threw an exception.\n";
  std::rethrow_exception(std::current_exception());
}

}  // namespace drosk::detail
