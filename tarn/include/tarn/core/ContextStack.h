// The per-request context stack: the legacy event handlers of a client with
// their per-request contexts, and the client interceptors with their
// per-request storage. A client without handlers or interceptors gets no
// stack at all.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <drosk/ExceptionHolder.h>
#include <drosk/Try.h>
#include <drosk/Unit.h>
#include <drosk/io/IoChunk.h>
#include <drosk/synchronization/ForkAwareMutex.h>

#include <tarn/PluggableFunctions.h>
#include <tarn/RpcOptions.h>
#include <tarn/async/ClientInterceptorBase.h>

namespace tarn {

class ContextStack;

namespace detail {
// The parts of a request's context stack that only the generated client's
// send path uses. Made on the caller's stack around one stack; it must not
// outlive it.
class ContextStackUnsafeAPI {
 public:
  explicit ContextStackUnsafeAPI(ContextStack& stack) noexcept : stack_(stack) {}
  // The framework metadata the request's interceptors left, or null: with
  // the flag enable_client_interceptor_framework_metadata set, the
  // post-processing hook runs over the stack's framework-metadata storage
  // with `options`, then the serializing hook turns it into a buffer (the
  // storage is moved out). With the flag clear, null and no hook runs.
  std::unique_ptr<drosk::IoChunk> getInterceptorFrameworkMetadata(const RpcOptions& options);

 private:
  ContextStack& stack_;
};
}  // namespace detail

namespace server {
// The connection context handlers are given; a client request's has nothing
// but the request's header.
class RpcConnectionContext {
 public:
  virtual ~RpcConnectionContext() = default;
  virtual const void* getPeerAddress() const { return nullptr; }
  virtual void* getIoLoopManager() const { return nullptr; }
  virtual void* getUserData() const { return nullptr; }
  // Throws std::runtime_error: this context keeps no user data.
  virtual void* setUserData(void* data);
};
}  // namespace server

// The bytes of a serialized message, as handlers see them.
struct SerializedMessage {
  std::uint16_t protocolType = 0;
  const drosk::IoChunk* buffer = nullptr;
  // The method whose arguments the buffer holds; empty for a reply.
  std::string_view methodName;
};

// A legacy event handler: it sees the serialization steps of each call.
class RpcProcessorEventHandler {
 public:
  virtual ~RpcProcessorEventHandler() = default;
  virtual void* getContext(std::string_view serviceName, std::string_view methodName,
                           server::RpcConnectionContext* connectionContext) {
    (void)serviceName, (void)methodName, (void)connectionContext;
    return nullptr;
  }
  virtual void freeContext(void* ctx, std::string_view methodName) { (void)ctx, (void)methodName; }
  virtual void preRead(void* ctx, std::string_view methodName) { (void)ctx, (void)methodName; }
  virtual void onReadData(void* ctx, std::string_view methodName, const SerializedMessage& msg) {
    (void)ctx, (void)methodName, (void)msg;
  }
  virtual void postRead(void* ctx, std::string_view methodName, transport::RpcHeader* header, std::uint32_t bytes) {
    (void)ctx, (void)methodName, (void)header, (void)bytes;
  }
  virtual void preWrite(void* ctx, std::string_view methodName) { (void)ctx, (void)methodName; }
  virtual void onWriteData(void* ctx, std::string_view methodName, const SerializedMessage& msg) {
    (void)ctx, (void)methodName, (void)msg;
  }
  virtual void postWrite(void* ctx, std::string_view methodName, std::uint32_t bytes) {
    (void)ctx, (void)methodName, (void)bytes;
  }
  virtual void handlerErrorWrapped(void* ctx, std::string_view methodName, const drosk::exception_holder& ew) {
    (void)ctx, (void)methodName, (void)ew;
  }
};

using EventHandlerList = std::vector<std::shared_ptr<RpcProcessorEventHandler>>;
using ClientInterceptorList = std::vector<std::shared_ptr<ClientInterceptorBase>>;

class ContextStack {
 public:
  struct Deleter {
    void operator()(ContextStack* stack) const noexcept;
  };
  using UniquePtr = std::unique_ptr<ContextStack, Deleter>;

  // Null when there is nothing to run, or when the service or method is
  // bypassed.
  static UniquePtr createWithClientContext(const std::shared_ptr<EventHandlerList>& handlers,
                                           const std::shared_ptr<ClientInterceptorList>& interceptors,
                                           std::string_view serviceName, std::string_view methodName,
                                           transport::RpcHeader& header);

  ContextStack(const ContextStack&) = delete;
  ContextStack& operator=(const ContextStack&) = delete;

  void preWrite();
  void onWriteData(const SerializedMessage& msg);
  void postWrite(std::uint32_t bytes);
  void preRead();
  void onReadData(const SerializedMessage& msg);
  void postRead(transport::RpcHeader* header, std::uint32_t bytes);
  void handlerErrorWrapped(const drosk::exception_holder& ew);
  void resetClientRequestContextHeader() noexcept;

  // Empty on success, else a ClientInterceptorException.
  drosk::exception_holder processClientInterceptorsOnRequest(TypeErasedRef arguments, transport::RpcHeader* header,
                                                            const RpcOptions& options);
  drosk::exception_holder processClientInterceptorsOnResponse(const transport::RpcHeader* header,
                                                             drosk::exception_holder callException,
                                                             TypeErasedRef result);
  template <class T>
  drosk::Try<T> processClientInterceptorsOnResponse(const transport::RpcHeader* header, drosk::Try<T>&& result) {
    static const drosk::Unit kNoValue{};
    drosk::exception_holder failed = processClientInterceptorsOnResponse(
        header, result.hasException() ? result.exception() : drosk::exception_holder(),
        result.hasValue() ? TypeErasedRef::of(result.value()) : TypeErasedRef::of(kNoValue));
    if (!failed) return std::move(result);
    return drosk::Try<T>(std::move(failed));
  }

  std::string_view serviceName() const noexcept { return serviceName_; }
  std::string_view methodName() const noexcept { return methodName_; }
  std::string_view methodNameWithoutService() const noexcept { return shortMethodName_; }
  const transport::RpcHeader* clientRequestHeader() const noexcept;

 private:
  friend class detail::ContextStackUnsafeAPI;
  class EmbeddedClientRequestContext;

  ContextStack(std::shared_ptr<EventHandlerList> handlers, std::string_view serviceName, std::string_view methodName,
               void** contexts, server::RpcConnectionContext* connectionContext);
  ~ContextStack();

  template <class F>
  void forEachHandler(F&& f);
  std::unique_ptr<drosk::IoChunk> getInterceptorFrameworkMetadata(const RpcOptions& options);

  std::shared_ptr<EventHandlerList> handlers_;
  std::shared_ptr<ClientInterceptorList> interceptors_;
  std::string_view serviceName_;
  std::string_view methodName_;
  std::string_view shortMethodName_;
  void** contexts_;
  InterceptorFrameworkMetadataStorage frameworkMetadata_;
  EmbeddedClientRequestContext* requestContext_ = nullptr;
  InterceptorStorage* storage_ = nullptr;
  std::size_t storageCount_ = 0;
};

// Where a generated client keeps its event handlers.
class EventHandlerBase {
 public:
  virtual void addEventHandler(std::shared_ptr<RpcProcessorEventHandler> handler);
  virtual ~EventHandlerBase() = default;
  const std::shared_ptr<EventHandlerList>& getEventHandlersSharedPtr() const noexcept { return handlers_; }

 protected:
  std::shared_ptr<EventHandlerList> handlers_;
};

class RpcClientBase : public EventHandlerBase {
 public:
  static constexpr std::uint32_t kIncludeGlobalEventHandlers = 1;
  explicit RpcClientBase(std::uint32_t options = 0);

  // The process-wide handlers every client with kIncludeGlobalEventHandlers
  // starts with, read and written under getRWMutex(), which is held only
  // over the few steps of a copy or a change of the list. It is a short
  // fork-aware lock: a fork takes it, so a forked child finds the list
  // whole and the lock free.
  static EventHandlerList& getHandlers();
  static drosk::ShortForkAwareSharedMutex& getRWMutex();
};

namespace runtime {
struct InitOptions {
  EventHandlerList legacyClientEventHandlers;
  std::shared_ptr<ClientInterceptorList> clientInterceptors;
};
// At most once; later calls are ignored (false).
bool init(InitOptions options);
bool wasInitialized() noexcept;
const EventHandlerList& getGlobalLegacyClientEventHandlers();
std::shared_ptr<ClientInterceptorList> getGlobalClientInterceptors();
}  // namespace runtime

namespace detail {
struct ClientMethodsToBypass {
  std::vector<std::string> services;
  std::vector<std::string> methods;
};
struct EventHandlerRuntime {
  static bool isClientMethodBypassed(std::string_view serviceName, std::string_view methodName);
  // Replaces the bypass lists (null: none); readers see one or the other.
  static void setClientMethodsToBypass(std::shared_ptr<const ClientMethodsToBypass> bypass);
};
}  // namespace detail

}  // namespace tarn
