/*
 * Drives ContextStack through the steps of a client call, using handlers and interceptors that
 * write what they are told into a log owned by the test. The tests then compare that log, the text
 * of gathered failures and the cases in which no stack is built. Handlers get their context when
 * the stack is created and give it back when it is destroyed; interceptors leave state in the
 * request hook and find it again in the response hook. Some tests change process-wide state (the
 * bypass list, the shared handler list, a flag) and put it back at their end, because later tests
 * in the same process would see it.
 */
#include <tarn/core/ContextStack.h>

#include <gtest/gtest.h>

#include <cstring>

#include <tarn/Flags.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {
namespace {

// Logs each callback under its name. The log is borrowed, so the test's vector must outlive the
// handler and any stack holding it, whose destruction still writes freeContext lines.
class RecordingHandler : public RpcProcessorEventHandler {
 public:
  explicit RecordingHandler(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void* getContext(std::string_view service, std::string_view method, server::RpcConnectionContext*) override {
    log_->push_back(name_ + ".getContext " + std::string(service) + " " + std::string(method));
    // Its own address serves as the context, so the later callbacks can tell whether the stack
    // handed them their own context or another handler's.
    return this;
  }
  void freeContext(void* ctx, std::string_view) override {
    EXPECT_EQ(ctx, this);
    log_->push_back(name_ + ".freeContext");
  }
  void preWrite(void* ctx, std::string_view method) override {
    EXPECT_EQ(ctx, this);
    log_->push_back(name_ + ".preWrite " + std::string(method));
  }
  void postWrite(void*, std::string_view, std::uint32_t bytes) override {
    // Throws before logging, so a failed postWrite leaves no line in the log.
    if (throwOnPostWrite) throw std::runtime_error("postWrite failed");
    log_->push_back(name_ + ".postWrite " + std::to_string(bytes));
  }
  bool throwOnPostWrite = false;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Leaves a string in its storage on request and prints it on response, which shows whether storage
// is kept per interceptor. The response hook dereferences that string, so the request hook must
// have run on the same stack.
class TestInterceptor : public ClientInterceptorBase {
 public:
  TestInterceptor(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string getName() const override { return name_; }
  void internal_onRequest(RequestInfo info) override {
    log_->push_back(name_ + ".onRequest " + std::string(info.methodName));
    // Stored before the possible throw below, so the response hook finds its state even after a
    // failed request hook.
    info.storage->emplace<std::string>(name_ + "-state");
    // Arguments that hold no int, such as an empty reference, add no line to the log.
    if (const int* arg = info.arguments.tryGet<int>()) log_->push_back("arg " + std::to_string(*arg));
    if (!requestError.empty()) throw std::runtime_error(requestError);
  }
  void internal_onResponse(ResponseInfo info) override {
    log_->push_back(name_ + ".onResponse " + *info.storage->get<std::string>() +
                    (info.exception ? " error" : " value"));
    // A different exception type from the request hook's, so the gathered text also shows that the
    // type name is taken from the exception itself.
    if (!responseError.empty()) throw std::logic_error(responseError);
  }
  // An empty string means the hook does not throw.
  std::string requestError, responseError;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Null lists and lists without entries count the same: creation returns null, so callers must be
// ready for a missing stack.
TEST(ContextStackTest, NothingToRunGivesNoStack) {
  transport::RpcHeader header;
  EXPECT_EQ(ContextStack::createWithClientContext(nullptr, nullptr, "Svc", "Svc.m", header), nullptr);
  EXPECT_EQ(ContextStack::createWithClientContext(std::make_shared<EventHandlerList>(),
                                                  std::make_shared<ClientInterceptorList>(), "Svc", "Svc.m", header),
            nullptr);
}

// The service name is removed only together with the dot after it. Deviceheartbeat lacks the dot
// and Other.heartbeat has another service, so both stay whole, while "Device." leaves an empty
// name.
TEST(ContextStackTest, ShortMethodName) {
  std::vector<std::string> log;
  auto interceptors = std::make_shared<ClientInterceptorList>();
  interceptors->push_back(std::make_shared<TestInterceptor>("i", &log));
  transport::RpcHeader header;
  const struct {
    const char* method;
    const char* expected;
  } rows[] = {
      {"Device.heartbeat", "heartbeat"}, {"Deviceheartbeat", "Deviceheartbeat"}, {"Other.heartbeat", "Other.heartbeat"},
      {"Device", "Device"},              {"Device.", ""},
  };
  for (const auto& r : rows) {
    auto stack = ContextStack::createWithClientContext(nullptr, interceptors, "Device", r.method, header);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(std::string(stack->methodNameWithoutService()), r.expected) << r.method;
  }
}

TEST(ContextStackTest, HandlersRunInOrderWithTheirContexts) {
  std::vector<std::string> log;
  auto handlers = std::make_shared<EventHandlerList>();
  auto a = std::make_shared<RecordingHandler>("a", &log);
  auto b = std::make_shared<RecordingHandler>("b", &log);
  handlers->push_back(a);
  handlers->push_back(b);
  transport::RpcHeader header;
  {
    // The inner scope destroys the stack before the log is compared, which is what puts the
    // freeContext lines into it.
    auto stack = ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->clientRequestHeader(), &header);
    stack->preWrite();
    stack->postWrite(12);
    // Drops the stack's pointer to the header; the header itself belongs to the test and lives on.
    stack->resetClientRequestContextHeader();
    EXPECT_EQ(stack->clientRequestHeader(), nullptr);
    // A throwing handler stops the round; later handlers are not called.
    a->throwOnPostWrite = true;
    EXPECT_THROW(stack->postWrite(3), std::runtime_error);
  }
  // The failed postWrite(3) leaves no trace, yet both contexts are freed, in the order they were
  // made. Handlers see the full name Svc.m, unlike interceptors, which get the short m.
  EXPECT_EQ(log, (std::vector<std::string>{"a.getContext Svc Svc.m", "b.getContext Svc Svc.m", "a.preWrite Svc.m",
                                           "b.preWrite Svc.m", "a.postWrite 12", "b.postWrite 12", "a.freeContext",
                                           "b.freeContext"}));
}

// A throwing interceptor does not stop the round, unlike a throwing event handler. The remaining
// hooks still run, and the failures are returned together in one exception, one line per
// interceptor in the order they ran.
TEST(ContextStackTest, InterceptorFailuresAreGathered) {
  std::vector<std::string> log;
  auto first = std::make_shared<TestInterceptor>("First", &log);
  auto second = std::make_shared<TestInterceptor>("Second", &log);
  first->requestError = "no";
  second->requestError = "never";
  auto interceptors = std::make_shared<ClientInterceptorList>(ClientInterceptorList{first, second});
  transport::RpcHeader header;
  auto stack = ContextStack::createWithClientContext(nullptr, interceptors, "Svc", "Svc.m", header);
  // An int, so that TestInterceptor's tryGet finds it and logs "arg 7".
  const int argument = 7;
  auto failed = stack->processClientInterceptorsOnRequest(TypeErasedRef::of(argument), &header, RpcOptions());
  ASSERT_TRUE(failed);
  auto* e = failed.get_exception<ClientInterceptorException>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->what()),
            "ClientInterceptor::onRequest threw exceptions:\n"
            "[First] std::runtime_error: no\n"
            "[Second] std::runtime_error: never\n");
  EXPECT_EQ(e->causes().size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"First.onRequest m", "arg 7", "Second.onRequest m", "arg 7"}));

  // Response hooks run last first and see the storage the request left.
  log.clear();
  // Second runs first on the way back, so its failure comes before First's hook and shows that
  // First is still called.
  second->responseError = "bad reply";
  // The call itself succeeded with 5, but a failed response hook turns the result into an
  // exception.
  auto onResponse = stack->processClientInterceptorsOnResponse(&header, drosk::Try<int>(5));
  ASSERT_TRUE(onResponse.hasException());
  EXPECT_EQ(std::string(onResponse.exception().get_exception<ClientInterceptorException>()->what()),
            "ClientInterceptor::onResponse threw exceptions:\n[Second] std::logic_error: bad reply\n");
  // First logs "value" although Second has already thrown: the hooks are shown the call's own
  // outcome, not each other's failures.
  EXPECT_EQ(log, (std::vector<std::string>{"Second.onResponse Second-state value", "First.onResponse First-state value"}));
}

TEST(ContextStackTest, QuietResponseHooksKeepTheCallsOwnResult) {
  std::vector<std::string> log;
  auto interceptors = std::make_shared<ClientInterceptorList>(
      ClientInterceptorList{std::make_shared<TestInterceptor>("Only", &log)});
  transport::RpcHeader header;
  auto stack = ContextStack::createWithClientContext(nullptr, interceptors, "Svc", "Svc.m", header);
  // Run for its effect on the storage, which the response hooks below read. The empty arguments
  // log no "arg" line.
  stack->processClientInterceptorsOnRequest({}, &header, RpcOptions());
  auto failedCall = stack->processClientInterceptorsOnResponse(
      &header, drosk::Try<drosk::Unit>(drosk::exception_holder(std::runtime_error("transport down"))));
  ASSERT_TRUE(failedCall.hasException());
  // The transport error comes back as it was, not wrapped in a ClientInterceptorException.
  EXPECT_EQ(std::string(failedCall.exception().what().toStdString()), "std::runtime_error: transport down");
  // The same stack can process a second response, because the string in the storage is read and
  // not taken out.
  auto fine = stack->processClientInterceptorsOnResponse(&header, drosk::Try<int>(3));
  ASSERT_TRUE(fine.hasValue());
  EXPECT_EQ(fine.value(), 3);
  EXPECT_EQ(log.back(), "Only.onResponse Only-state value");
}

TEST(ContextStackTest, BypassedServiceGetsNoStack) {
  std::vector<std::string> log;
  // With a handler present, a null stack below can come only from the bypass list and not from
  // having nothing to run.
  auto handlers = std::make_shared<EventHandlerList>(EventHandlerList{std::make_shared<RecordingHandler>("a", &log)});
  transport::RpcHeader header;
  // The first set names whole services, the second single methods in their full Service.method
  // form. So Quiet.m is bypassed through its service, while Svc loses skip and keeps m.
  detail::EventHandlerRuntime::setClientMethodsToBypass(
      std::make_shared<const detail::ClientMethodsToBypass>(detail::ClientMethodsToBypass{{"Quiet"}, {"Svc.skip"}}));
  EXPECT_EQ(ContextStack::createWithClientContext(handlers, nullptr, "Quiet", "Quiet.m", header), nullptr);
  EXPECT_EQ(ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.skip", header), nullptr);
  EXPECT_NE(ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header), nullptr);
  // Null removes the process-wide list, and Quiet.m gets a stack again.
  detail::EventHandlerRuntime::setClientMethodsToBypass(nullptr);
  EXPECT_NE(ContextStack::createWithClientContext(handlers, nullptr, "Quiet", "Quiet.m", header), nullptr);
}

TEST(ContextStackTest, ClientBaseTakesProcessHandlersOnlyWhenAsked) {
  std::vector<std::string> log;
  {
    // The shared list is changed under its mutex, and the scope releases the lock before a client
    // is constructed.
    std::unique_lock lock(RpcClientBase::getRWMutex());
    RpcClientBase::getHandlers().push_back(std::make_shared<RecordingHandler>("global", &log));
  }
  EXPECT_EQ(RpcClientBase().getEventHandlersSharedPtr(), nullptr);
  RpcClientBase withGlobal(RpcClientBase::kIncludeGlobalEventHandlers);
  ASSERT_NE(withGlobal.getEventHandlersSharedPtr(), nullptr);
  // Holds as long as nothing else in this process has left a handler in the shared list.
  EXPECT_EQ(withGlobal.getEventHandlersSharedPtr()->size(), 1u);
  std::unique_lock lock(RpcClientBase::getRWMutex());
  // The registered handler points at this test's log, so the list must let go of it before the log
  // goes away.
  RpcClientBase::getHandlers().clear();
}

// Framework metadata an interceptor leaves in the stack's storage: this
// binary's post-processing hook counts its calls and notes the priority it
// was given; its serializing hook makes the storage's text into a buffer,
// and nothing (as the default) of empty storage.
int gPostProcessCalls = 0;
// Starts at -1 so that a hook that was never called cannot pass for one that was given priority 2.
int gPostProcessPriority = -1;
void countingPostProcess(InterceptorFrameworkMetadataStorage&, const RpcOptions& options) {
  ++gPostProcessCalls;
  gPostProcessPriority = options.getPriority();
}
// Reads the storage as a C string, so whoever fills it must write the terminating zero as well.
std::unique_ptr<drosk::IoChunk> textOfStorage(InterceptorFrameworkMetadataStorage&& storage) {
  if (storage.empty()) return nullptr;
  return drosk::IoChunk::copyBuffer(std::string_view(static_cast<const char*>(storage.data())));
}
// Evaluated during static initialisation, before the test bodies run. The && skips the second
// replacement if the first one fails, and the test checks the combined result before relying on
// the hooks.
const bool gFrameworkMetadataHooksSelected =
    detail::postProcessFrameworkMetadata.replace(&countingPostProcess) &&
    detail::serializeFrameworkMetadata.replace(&textOfStorage);

class MetadataInterceptor : public ClientInterceptorBase {
 public:
  std::string getName() const override { return "metadata"; }
  void internal_onRequest(RequestInfo info) override {
    // Nine bytes are the eight characters plus the terminating zero at which textOfStorage stops.
    std::memcpy(info.frameworkMetadata->data(), "fm-bytes", 9);
  }
  void internal_onResponse(ResponseInfo) override {}
};

TEST(ContextStackTest, InterceptorFrameworkMetadataThroughTheUnsafeApi) {
  ASSERT_TRUE(gFrameworkMetadataHooksSelected);
  auto interceptors = std::make_shared<ClientInterceptorList>();
  interceptors->push_back(std::make_shared<MetadataInterceptor>());
  RpcOptions options;
  options.setPriority(2);
  transport::RpcHeader header;
  const int args = 0;

  auto stack = ContextStack::createWithClientContext(nullptr, interceptors, "Svc", "Svc.m", header);
  ASSERT_NE(stack, nullptr);
  EXPECT_FALSE(stack->processClientInterceptorsOnRequest(TypeErasedRef::of(args), &header, options));
  // Reset after the request hooks, so the count of 1 below belongs to the metadata call alone.
  gPostProcessCalls = 0;
  auto metadata = detail::ContextStackUnsafeAPI(*stack).getInterceptorFrameworkMetadata(options);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->to<std::string>(), "fm-bytes");
  EXPECT_EQ(gPostProcessCalls, 1);
  EXPECT_EQ(gPostProcessPriority, 2);

  // With the flag clear neither hook runs and there is nothing to send.
  auto quiet = ContextStack::createWithClientContext(nullptr, interceptors, "Svc", "Svc.m", header);
  // Fills the storage while the flag is not yet overridden, so the null result below is due to the
  // flag and not to empty storage.
  EXPECT_FALSE(quiet->processClientInterceptorsOnRequest(TypeErasedRef::of(args), &header, options));
  auto& flag = TARN_FLAG_WRAPPER__enable_client_interceptor_framework_metadata();
  // The flag is process-wide and held by reference; the override is cleared again right after the
  // one call that needs it.
  flag.setOverride(false);
  gPostProcessCalls = 0;
  EXPECT_EQ(detail::ContextStackUnsafeAPI(*quiet).getInterceptorFrameworkMetadata(options), nullptr);
  flag.clearOverride();
  EXPECT_EQ(gPostProcessCalls, 0);
}

TEST(ContextStackTest, ConnectionContextHasNoUserData) {
  server::RpcConnectionContext context;
  EXPECT_EQ(context.getPeerAddress(), nullptr);
  EXPECT_EQ(context.getUserData(), nullptr);
  try {
    // Even null is refused: the setter throws whatever it is given.
    context.setUserData(nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "setUserData is not implemented by this connection context type");
  }
}

// A null entry in the handler list is a broken contract: building a stack
// over it ends the process with the failed check and where it sits, even
// after an earlier handler has made its context.
TEST(ContextStackDeathTest, ANullHandlerEndsTheProcessAtConstruction) {
  // The threadsafe style runs the dying statement in a newly started copy of the test program
  // instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> log;
  auto handlers = std::make_shared<EventHandlerList>();
  handlers->push_back(std::make_shared<RecordingHandler>("a", &log));
  // Placed between two good handlers, so that one context already exists when the check fails.
  handlers->push_back(nullptr);
  handlers->push_back(std::make_shared<RecordingHandler>("b", &log));
  transport::RpcHeader header;
  // The pattern is matched against what the dying process prints to stderr. The [^\n]* allows for
  // a directory prefix but keeps the path on the same line as "File: ".
  EXPECT_DEATH((void)ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header),
               "Check failed: handler != nullptr .*File: [^\n]*tarn/src/core/ContextStack\\.cpp");
}

}  // namespace
}  // namespace tarn
