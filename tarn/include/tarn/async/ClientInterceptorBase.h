// Client interceptors: plug-ins that see each call's arguments before it is
// sent and its result when it comes back, and may fail the call.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <drosk/ExceptionHolder.h>

#include <tarn/PluggableFunctions.h>
#include <tarn/RpcOptions.h>

namespace tarn {

namespace transport {
class RpcHeader;
}  // namespace transport

// A reference to a value whose type the receiver checks before use.
struct TypeErasedRef {
  const void* ptr = nullptr;
  const std::type_info* type = nullptr;

  template <class T>
  static TypeErasedRef of(const T& value) noexcept {
    return TypeErasedRef{&value, &typeid(T)};
  }
  template <class T>
  const T* tryGet() const noexcept {
    return type && *type == typeid(T) ? static_cast<const T*>(ptr) : nullptr;
  }
};

// One interceptor's storage for one request: up to 128 bytes of any value,
// with the operation that destroys it.
class InterceptorStorage {
 public:
  static constexpr std::size_t kSize = 128;

  InterceptorStorage() noexcept = default;
  InterceptorStorage(const InterceptorStorage&) = delete;
  InterceptorStorage& operator=(const InterceptorStorage&) = delete;
  ~InterceptorStorage() { reset(); }

  template <class T, class... Args>
  T& emplace(Args&&... args) {
    static_assert(sizeof(T) <= kSize && alignof(T) <= alignof(std::max_align_t));
    reset();
    T* value = new (bytes_) T(std::forward<Args>(args)...);
    destroy_ = [](void* p) { static_cast<T*>(p)->~T(); };
    return *value;
  }
  template <class T>
  T* get() noexcept {
    return destroy_ ? std::launder(reinterpret_cast<T*>(bytes_)) : nullptr;
  }
  bool hasValue() const noexcept { return destroy_ != nullptr; }
  void reset() noexcept {
    if (auto d = std::exchange(destroy_, nullptr)) d(bytes_);
  }

 private:
  alignas(std::max_align_t) unsigned char bytes_[kSize];
  void (*destroy_)(void*) = nullptr;
};

class ClientInterceptorBase {
 public:
  struct RequestInfo {
    InterceptorStorage* storage;
    TypeErasedRef arguments;
    std::string_view serviceName;
    std::string_view methodName;  // without the service prefix
    transport::RpcHeader* header;
    InterceptorFrameworkMetadataStorage* frameworkMetadata;
    const RpcOptions* options;
  };
  struct ResponseInfo {
    InterceptorStorage* storage;
    const transport::RpcHeader* header;
    std::string_view serviceName;
    std::string_view methodName;  // without the service prefix
    // The returned value, or the exception (exactly one is set).
    TypeErasedRef result;
    drosk::exception_holder exception;
  };

  virtual ~ClientInterceptorBase() = default;
  virtual std::string getName() const = 0;
  virtual void internal_onRequest(RequestInfo info) = 0;
  virtual void internal_onResponse(ResponseInfo info) = 0;
};

// The failures of one round of interceptor hooks, in the order they happened.
class ClientInterceptorException : public std::runtime_error {
 public:
  enum class CallbackKind { ON_REQUEST = 0, ON_RESPONSE = 1 };
  struct SingleExceptionInfo {
    std::string sourceInterceptorName;
    drosk::exception_holder cause;
  };

  ClientInterceptorException(CallbackKind kind, std::vector<SingleExceptionInfo> causes);

  const std::vector<SingleExceptionInfo>& causes() const noexcept { return causes_; }

 private:
  std::vector<SingleExceptionInfo> causes_;
};

}  // namespace tarn
