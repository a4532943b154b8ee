/*
 * Runs legacy event handlers and client interceptors around a client call, and holds the
 * process-wide settings they draw on. A stack is built per call in one memory block that also
 * holds the handlers' context pointers, the request context and the interceptors' storage.
 * Creation asks each handler for a context, the event methods pass it back, and destruction frees
 * it. Interceptors see the request in list order and the response in reverse. Runtime options are
 * published once through an atomic pointer, while the bypass list can be replaced at any time.
 */
#include <tarn/core/ContextStack.h>

#include <atomic>
#include <mutex>
#include <new>

#include <drosk/Diagnostics.h>
#include <drosk/synchronization/ForkAwareSharedPtrSlot.h>
#include <fmt/format.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn {

namespace server {
void* RpcConnectionContext::setUserData(void*) {
  throw std::runtime_error("setUserData is not implemented by this connection context type");
}
}  // namespace server

namespace {

// Builds the message with one line per failed interceptor. `causes` must not be empty, which the
// check enforces.
std::string describeCauses(ClientInterceptorException::CallbackKind kind,
                           const std::vector<ClientInterceptorException::SingleExceptionInfo>& causes) {
  DROSK_SAFE_CHECK(!causes.empty(), "no exceptions should be thrown without cause");
  std::string out = fmt::format("ClientInterceptor::{} threw exceptions:\n",
                                kind == ClientInterceptorException::CallbackKind::ON_REQUEST ? "onRequest" : "onResponse");
  for (const auto& cause : causes) {
    out += fmt::format("[{}] {}\n", cause.sourceInterceptorName, drosk::describeException(cause.cause).toStdString());
  }
  return out;
}

// Strips "Service." from the front of a method name: "Foo" with "Foo.bar" gives "bar", while
// "Foobar" and plain "Foo" come back unchanged. The result is a view into `methodName`. The strict
// size test also keeps the index of the dot in range.
std::string_view withoutServicePrefix(std::string_view serviceName, std::string_view methodName) {
  if (methodName.size() > serviceName.size() && methodName.substr(0, serviceName.size()) == serviceName &&
      methodName[serviceName.size()] == '.') {
    return methodName.substr(serviceName.size() + 1);
  }
  return methodName;
}

// Rounds n up to a multiple of a, which must not be zero: alignUp(13, 8) is 20 / 8 * 8 = 16.
constexpr std::size_t alignUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

}  // namespace

// The base class is initialised before the member, so the message is built from `causes` before
// the vector is moved away.
ClientInterceptorException::ClientInterceptorException(CallbackKind kind, std::vector<SingleExceptionInfo> causes)
    : std::runtime_error(describeCauses(kind, causes)), causes_(std::move(causes)) {}

// ---- the stack --------------------------------------------------------------------

class ContextStack::EmbeddedClientRequestContext final : public server::RpcConnectionContext {
 public:
  explicit EmbeddedClientRequestContext(transport::RpcHeader* header) noexcept : header_(header) {}
  transport::RpcHeader* header() const noexcept { return header_; }
  void resetHeader() noexcept { header_ = nullptr; }

 private:
  // Borrowed from the caller of createWithClientContext, and null after resetHeader.
  transport::RpcHeader* header_;
};

namespace {
// Byte offsets of the parts that follow the ContextStack in its block, and the block's full size.
struct Layout {
  std::size_t contexts, requestContext, storage, total;
};
// Places each part at the next offset that suits its alignment. With 8-byte pointers, a 100-byte
// ContextStack and two handlers, the contexts start at 104 and end at 120, where the request
// context can begin if it needs 8-byte alignment.
template <class RequestContext>
Layout layoutFor(std::size_t handlers, std::size_t interceptors) {
  Layout l{};
  l.contexts = alignUp(sizeof(ContextStack), alignof(void*));
  l.requestContext = alignUp(l.contexts + handlers * sizeof(void*), alignof(RequestContext));
  l.storage = alignUp(l.requestContext + sizeof(RequestContext), alignof(InterceptorStorage));
  l.total = l.storage + interceptors * sizeof(InterceptorStorage);
  return l;
}
// Allocation and release must both use this value, because aligned operator new and operator
// delete have to agree on the alignment.
constexpr std::align_val_t kBlockAlign{alignof(std::max_align_t) > alignof(ContextStack) ? alignof(std::max_align_t)
                                                                                          : alignof(ContextStack)};
}  // namespace

// Returns null when there is nothing to run or the method is bypassed, so callers must accept a
// null stack. The header is held by pointer and not copied.
ContextStack::UniquePtr ContextStack::createWithClientContext(const std::shared_ptr<EventHandlerList>& handlers,
                                                              const std::shared_ptr<ClientInterceptorList>& interceptors,
                                                              std::string_view serviceName, std::string_view methodName,
                                                              transport::RpcHeader& header) {
  const std::size_t nHandlers = handlers ? handlers->size() : 0;
  const std::size_t nInterceptors = interceptors ? interceptors->size() : 0;
  if (nHandlers == 0 && nInterceptors == 0) return nullptr;
  if (detail::EventHandlerRuntime::isClientMethodBypassed(serviceName, methodName)) return nullptr;

  const Layout l = layoutFor<EmbeddedClientRequestContext>(nHandlers, nInterceptors);
  auto* block = static_cast<unsigned char*>(::operator new(l.total, kBlockAlign));
  auto* contexts = reinterpret_cast<void**>(block + l.contexts);
  // Has to exist before the stack, whose constructor hands it to every handler's getContext.
  auto* requestContext = new (block + l.requestContext) EmbeddedClientRequestContext(&header);
  auto* storage = reinterpret_cast<InterceptorStorage*>(block + l.storage);
  ContextStack* stack;
  try {
    // An empty handler list is passed as null, so the handler loops need only one test when there
    // are just interceptors.
    stack = new (block) ContextStack(nHandlers ? handlers : nullptr, serviceName, methodName, contexts, requestContext);
  } catch (...) {
    // No UniquePtr owns the block yet, so a throwing constructor has to be undone by hand. The
    // interceptor storage has not been constructed at this point.
    requestContext->~EmbeddedClientRequestContext();
    ::operator delete(block, kBlockAlign);
    throw;
  }
  for (std::size_t i = 0; i < nInterceptors; ++i) new (storage + i) InterceptorStorage();
  stack->interceptors_ = interceptors;
  stack->requestContext_ = requestContext;
  stack->storage_ = storage;
  stack->storageCount_ = nInterceptors;
  return UniquePtr(stack);
}

// The stack sits at offset zero, so its address is also that of the whole block. A plain delete
// expression would not match the way the block was allocated.
void ContextStack::Deleter::operator()(ContextStack* stack) const noexcept {
  stack->~ContextStack();
  ::operator delete(static_cast<void*>(stack), kBlockAlign);
}

ContextStack::ContextStack(std::shared_ptr<EventHandlerList> handlers, std::string_view serviceName,
                           std::string_view methodName, void** contexts,
                           server::RpcConnectionContext* connectionContext)
    : handlers_(std::move(handlers)),
      serviceName_(serviceName),
      methodName_(methodName),
      shortMethodName_(withoutServicePrefix(serviceName, methodName)),
      contexts_(contexts),
      frameworkMetadata_(detail::initializeInterceptorFrameworkMetadataStorage()) {
  if (!handlers_) return;
  // Slot i belongs to handler i, and both the event methods and the destructor rely on that
  // pairing. The list is shared, so it must not change while a stack is using it.
  for (std::size_t i = 0; i < handlers_->size(); ++i) {
    const auto& handler = (*handlers_)[i];
    DROSK_SAFE_CHECK(handler != nullptr, "Check failed: handler != nullptr ");
    contexts_[i] = handler->getContext(serviceName_, methodName_, connectionContext);
  }
}

// Handlers free their contexts while the request context they were given is still alive.
// Interceptor storage then goes in reverse order of construction. The memory itself is released by
// the Deleter.
ContextStack::~ContextStack() {
  if (handlers_) {
    for (std::size_t i = 0; i < handlers_->size(); ++i) (*handlers_)[i]->freeContext(contexts_[i], methodName_);
  }
  for (std::size_t i = storageCount_; i > 0; --i) storage_[i - 1].~InterceptorStorage();
  if (requestContext_) requestContext_->~EmbeddedClientRequestContext();
}

// Calls f for each handler in list order with that handler's own context. An exception from f
// leaves the loop, and later handlers are then not called.
template <class F>
void ContextStack::forEachHandler(F&& f) {
  if (!handlers_) return;
  for (std::size_t i = 0; i < handlers_->size(); ++i) f(*(*handlers_)[i], contexts_[i]);
}

void ContextStack::preWrite() {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.preWrite(ctx, methodName_); });
}
void ContextStack::onWriteData(const SerializedMessage& msg) {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.onWriteData(ctx, methodName_, msg); });
}
void ContextStack::postWrite(std::uint32_t bytes) {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.postWrite(ctx, methodName_, bytes); });
}
void ContextStack::preRead() {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.preRead(ctx, methodName_); });
}
void ContextStack::onReadData(const SerializedMessage& msg) {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.onReadData(ctx, methodName_, msg); });
}
void ContextStack::postRead(transport::RpcHeader* header, std::uint32_t bytes) {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.postRead(ctx, methodName_, header, bytes); });
}
void ContextStack::handlerErrorWrapped(const drosk::exception_holder& ew) {
  forEachHandler([&](RpcProcessorEventHandler& h, void* ctx) { h.handlerErrorWrapped(ctx, methodName_, ew); });
}

// Needed when the stack may outlive the header it was created with; afterwards clientRequestHeader
// returns null instead of a dangling pointer.
void ContextStack::resetClientRequestContextHeader() noexcept {
  if (requestContext_) requestContext_->resetHeader();
}

const transport::RpcHeader* ContextStack::clientRequestHeader() const noexcept {
  return requestContext_ ? requestContext_->header() : nullptr;
}

// Runs every interceptor even if an earlier one throws, then returns all failures as one
// exception. An empty holder means none failed.
drosk::exception_holder ContextStack::processClientInterceptorsOnRequest(TypeErasedRef arguments,
                                                                         transport::RpcHeader* header,
                                                                         const RpcOptions& options) {
  if (!interceptors_ || interceptors_->empty()) return {};
  std::vector<ClientInterceptorException::SingleExceptionInfo> failures;
  for (std::size_t i = 0; i < interceptors_->size(); ++i) {
    auto& interceptor = *(*interceptors_)[i];
    try {
      // Slot i is handed to the same interceptor again on the response, so state stored here can
      // be read there.
      interceptor.internal_onRequest(ClientInterceptorBase::RequestInfo{
          &storage_[i], arguments, serviceName_, shortMethodName_, header, &frameworkMetadata_, &options});
    } catch (...) {
      failures.push_back({interceptor.getName(), drosk::exception_holder(std::current_exception())});
    }
  }
  if (failures.empty()) return {};
  return drosk::exception_holder(
      ClientInterceptorException(ClientInterceptorException::CallbackKind::ON_REQUEST, std::move(failures)));
}

drosk::exception_holder ContextStack::processClientInterceptorsOnResponse(const transport::RpcHeader* header,
                                                                          drosk::exception_holder callException,
                                                                          TypeErasedRef result) {
  if (!interceptors_) return callException;
  if (interceptors_->empty()) return {};
  std::vector<ClientInterceptorException::SingleExceptionInfo> failures;
  // Unwinds in reverse, so three interceptors that ran 0, 1, 2 on the request run 2, 1, 0 here.
  for (std::size_t i = interceptors_->size(); i > 0; --i) {
    auto& interceptor = *(*interceptors_)[i - 1];
    try {
      // When the call failed, interceptors get an empty result reference along with the exception,
      // so they must check before using the result.
      interceptor.internal_onResponse(ClientInterceptorBase::ResponseInfo{
          &storage_[i - 1], header, serviceName_, shortMethodName_, callException ? TypeErasedRef{} : result,
          callException});
    } catch (...) {
      failures.push_back({interceptor.getName(), drosk::exception_holder(std::current_exception())});
    }
  }
  if (failures.empty()) return {};
  return drosk::exception_holder(
      ClientInterceptorException(ClientInterceptorException::CallbackKind::ON_RESPONSE, std::move(failures)));
}

// Returns null when the feature flag is off. Otherwise the metadata is given away by move, so call
// this after the request interceptors, which receive a pointer to it, and do not rely on its
// content afterwards.
std::unique_ptr<drosk::IoChunk> ContextStack::getInterceptorFrameworkMetadata(const RpcOptions& options) {
  if (!TARN_FLAG_WRAPPER__enable_client_interceptor_framework_metadata().get()) return nullptr;
  detail::postProcessFrameworkMetadata(frameworkMetadata_, options);
  return detail::serializeFrameworkMetadata(std::move(frameworkMetadata_));
}

std::unique_ptr<drosk::IoChunk> detail::ContextStackUnsafeAPI::getInterceptorFrameworkMetadata(
    const RpcOptions& options) {
  return stack_.getInterceptorFrameworkMetadata(options);
}

// ---- handler lists ---------------------------------------------------------------

void EventHandlerBase::addEventHandler(std::shared_ptr<RpcProcessorEventHandler> handler) {
  // The list is created with the first handler, so a null `handlers_` means there are none.
  if (!handlers_) handlers_ = std::make_shared<EventHandlerList>();
  handlers_->push_back(std::move(handler));
}

// Takes a snapshot of the handlers, runtime-wide ones first and then those from getHandlers.
// Handlers added to either source later do not reach a client that already exists. Without the
// option bit, or with no handlers, the list stays null.
RpcClientBase::RpcClientBase(std::uint32_t options) {
  if (!(options & kIncludeGlobalEventHandlers)) return;
  // Held while both lists are read and copied. Code that changes the getHandlers list must hold
  // the same mutex exclusively.
  std::shared_lock lock(getRWMutex());
  const EventHandlerList& global = runtime::getGlobalLegacyClientEventHandlers();
  const EventHandlerList& mine = getHandlers();
  const std::size_t count = global.size() + mine.size();
  if (count == 0) return;
  handlers_ = std::make_shared<EventHandlerList>();
  handlers_->reserve(count);
  for (const auto& h : global) addEventHandler(h);
  for (const auto& h : mine) addEventHandler(h);
}

EventHandlerList& RpcClientBase::getHandlers() {
  static EventHandlerList handlers;
  return handlers;
}
DROSK_MAKE_AT_LOAD(RpcClientBase::getHandlers());

drosk::ShortForkAwareSharedMutex& RpcClientBase::getRWMutex() {
  static auto* const mutex = new drosk::ShortForkAwareSharedMutex();
  return *mutex;
}
DROSK_MAKE_AT_LOAD(RpcClientBase::getRWMutex());

namespace runtime {
namespace {
struct RuntimeState {
  InitOptions options;
};
// Null until init succeeds. The published state is never replaced or freed, so references into it
// stay valid.
std::atomic<RuntimeState*> gRuntimeState{nullptr};
}  // namespace

// Only the first call takes effect. A later one, or the loser of a race, discards its options and
// returns false.
bool init(InitOptions options) {
  auto* state = new RuntimeState{std::move(options)};
  RuntimeState* expected = nullptr;
  // The release half pairs with the acquire loads below, so a thread that sees the pointer also
  // sees fully built options.
  if (gRuntimeState.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) return true;
  delete state;
  return false;
}
bool wasInitialized() noexcept { return gRuntimeState.load(std::memory_order_acquire) != nullptr; }
const EventHandlerList& getGlobalLegacyClientEventHandlers() {
  // Lets callers get a valid reference to an empty list before init has run.
  static const EventHandlerList kNone;
  const RuntimeState* state = gRuntimeState.load(std::memory_order_acquire);
  return state ? state->options.legacyClientEventHandlers : kNone;
}
DROSK_MAKE_AT_LOAD(getGlobalLegacyClientEventHandlers());
std::shared_ptr<ClientInterceptorList> getGlobalClientInterceptors() {
  const RuntimeState* state = gRuntimeState.load(std::memory_order_acquire);
  return state ? state->options.clientInterceptors : nullptr;
}
}  // namespace runtime

namespace detail {
namespace {
drosk::ForkAwareSharedPtrSlot<const ClientMethodsToBypass>& bypassSlot() {
  static auto* slot = new drosk::ForkAwareSharedPtrSlot<const ClientMethodsToBypass>();
  return *slot;
}
DROSK_MAKE_AT_LOAD(bypassSlot());
}  // namespace

// Matches either the whole service or one method. The method is compared as passed in, without
// removing a service prefix, so the configured entry must have the same form.
bool EventHandlerRuntime::isClientMethodBypassed(std::string_view serviceName, std::string_view methodName) {
  // The loaded shared pointer keeps this list alive during the scan, even if another thread stores
  // a new one.
  const auto bypass = bypassSlot().load();
  if (!bypass) return false;
  for (const auto& s : bypass->services) {
    if (s == serviceName) return true;
  }
  for (const auto& m : bypass->methods) {
    if (m == methodName) return true;
  }
  return false;
}

// Replaces the whole list rather than adding to it, and null turns bypassing off. Stacks that
// already exist are unaffected, since the list is consulted only at creation.
void EventHandlerRuntime::setClientMethodsToBypass(std::shared_ptr<const ClientMethodsToBypass> bypass) {
  bypassSlot().store(std::move(bypass));
}
}  // namespace detail

}  // namespace tarn
