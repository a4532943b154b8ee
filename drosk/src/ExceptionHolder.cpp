#include "drosk/ExceptionHolder.h"

#include <cxxabi.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "drosk/Demangle.h"

namespace drosk {

// ---- the runtime's exception objects ----
//
// This build runs on the GNU C++ runtime. An exception pointer holds the
// address of the thrown object; the runtime's header, a reference count
// followed by the Itanium `__cxa_exception` record, sits right before it.
// The type and catch matching are read through the runtime's public
// interface (`__cxa_exception_type`, `type_info::__do_catch`); only the
// reference count is read from the header, and only after a probe has
// confirmed the header layout below.

namespace {

struct CxaException {
  std::type_info* exceptionType;
  void (*exceptionDestructor)(void*);
  void (*unexpectedHandler)();
  std::terminate_handler terminateHandler;
  CxaException* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  _Unwind_Ptr catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};

struct CxaRefcountedException {
  int referenceCount;
  CxaException exc;
};

static_assert(sizeof(std::exception_ptr) == sizeof(void*));

void* objectOf(const std::exception_ptr& p) noexcept {
  void* object;
  std::memcpy(&object, &p, sizeof object);
  return object;
}

CxaRefcountedException* headerOf(void* object) noexcept {
  return static_cast<CxaRefcountedException*>(object) - 1;
}

// 0 not probed, 1 the header layout above, -1 another layout.
int g_layout = 0;
bool g_access_rt = false;

struct ProbeTag {};

int probeLayout() noexcept {
  std::exception_ptr p = std::make_exception_ptr(ProbeTag{});
  void* object = objectOf(p);
  CxaRefcountedException* h = headerOf(object);
  bool ok = h->exc.exceptionType == &typeid(ProbeTag) && h->referenceCount == 1;
  if (ok) {
    std::exception_ptr copy = p;
    ok = h->referenceCount == 2;
  }
  return ok ? 1 : -1;
}

int layout() noexcept {
  if (g_layout == 0) g_layout = probeLayout();
  return g_layout;
}

}  // namespace

namespace detail {

const std::type_info* exception_ptr_get_type_(const std::exception_ptr& p) noexcept {
  return p ? p.__cxa_exception_type() : nullptr;
}

void* exception_ptr_get_object_(const std::exception_ptr& p,
                                const std::type_info* target) noexcept {
  if (!p) return nullptr;
  void* object = objectOf(p);
  if (!target) return object;
  const std::type_info* thrown = p.__cxa_exception_type();
  if (!thrown) return nullptr;
  // A thrown pointer is matched by its exact type only (the runtime's catch
  // matching of pointers works on the pointer value, not on the object).
  if (thrown->__is_pointer_p()) return *thrown == *target ? object : nullptr;
  // Catch matching adjusts the address for a public base.
  void* adjusted = object;
  if (target->__do_catch(thrown, &adjusted, 1)) return adjusted;
  return nullptr;
}

std::size_t exception_ptr_use_count_(const std::exception_ptr& p) noexcept {
  if (!p || layout() != 1) return 0;
  return static_cast<std::size_t>(
      __atomic_load_n(&headerOf(objectOf(p))->referenceCount, __ATOMIC_ACQUIRE));
}

bool exception_ptr_access_rt_() noexcept {
  g_access_rt = true;
  return true;
}
bool exception_ptr_access_rt_v_() noexcept { return true; }

std::exception_ptr build_exception_ptr_(const build_exception_ptr_arg_& arg,
                                        void* context) noexcept {
  // Construct the object in a runtime exception allocation and hand it to
  // the runtime's own throw, so every header field is the runtime's.
  try {
    void* object = abi::__cxa_allocate_exception(arg.size);
    try {
      arg.construct(object, context);
    } catch (...) {
      abi::__cxa_free_exception(object);
      throw;
    }
    abi::__cxa_throw(object, const_cast<std::type_info*>(arg.type), arg.destroy);
  } catch (...) {
    return std::current_exception();
  }
}

[[noreturn]] void terminate_with_(const std::exception_ptr& e) noexcept {
  // Rethrown from a noexcept function: the runtime calls std::terminate
  // with `e` current.
  std::rethrow_exception(e);
}

}  // namespace detail

void* cxa_get_globals() noexcept {
  thread_local void* globals = abi::__cxa_get_globals();
  return globals;
}

unsigned int* uncaught_exceptions_ptr() noexcept {
  return reinterpret_cast<unsigned int*>(static_cast<char*>(cxa_get_globals()) + sizeof(void*));
}

// ---- exception_holder ----

sso_string exception_holder::class_name() const {
  if (!ptr_) return sso_string();
  const std::type_info* t = type();
  return t ? demangle(t->name()) : sso_string("<unknown>");
}

sso_string exception_holder::what() const {
  sso_string s = class_name();
  if (const auto* e = get_exception<std::exception>()) {
    s.append(": ");
    s.append(e->what());
  }
  return s;
}

void exception_holder::raise_exception() const {
  if (!ptr_) onNoExceptionError("raise_exception");
  std::exception_ptr copy = ptr_;
  std::rethrow_exception(copy);
}

void exception_holder::onNoExceptionError(const char* name) noexcept {
  std::cerr << "Cannot use `" << name << "` with an empty drosk::exception_holder" << std::endl;
  std::terminate();
}

std::ostream& operator<<(std::ostream& os, const exception_holder& w) {
  os << w.class_name();
  if (const auto* e = w.get_exception<std::exception>()) os << ": " << e->what();
  return os;
}

sso_string describeException(const std::exception& e) {
  sso_string s = demangle(typeid(e).name());
  s.append(": ");
  s.append(e.what());
  return s;
}

sso_string describeException(const std::exception_ptr& p) {
  if (auto* e = exception_ptr_get_object<std::exception>(p)) return describeException(*e);
  if (const std::type_info* t = detail::exception_ptr_get_type_(p)) return demangle(t->name());
  return sso_string("<unknown exception>");
}

sso_string describeException(const exception_holder& w) { return w.what(); }

// ---- exception_message_text ----

exception_message_text::exception_message_text(const char* s, std::size_t n)
    : exception_message_text(
          n, [](void* ctx, char* out, std::size_t len) { std::memcpy(out, ctx, len); },
          const_cast<char*>(s)) {}

exception_message_text::exception_message_text(std::size_t n,
                                               void (*fill)(void*, char*, std::size_t),
                                               void* ctx) {
  void* block = ::operator new(state::allocation_size(n));
  auto* s = ::new (block) state{{0}, n};
  char* chars = from_state(s);
  try {
    fill(ctx, chars, n);
  } catch (...) {
    s->~state();
    ::operator delete(block);
    throw;
  }
  chars[n] = '\0';
  what_ = reinterpret_cast<tagged_what_t>(chars) | kTag;
}

std::size_t exception_message_text::size() const noexcept {
  if (const state* s = to_state(what_)) return s->length;
  return std::strlen(what());
}

void exception_message_text::state::ruin(state* s) noexcept {
  // refs counts owners beyond the first: 0 means the caller is the last.
  if (s->refs.load(std::memory_order_acquire) == 0 ||
      s->refs.fetch_sub(1, std::memory_order_acq_rel) == 0) {
    s->~state();
    ::operator delete(s);
  }
}

}  // namespace drosk
