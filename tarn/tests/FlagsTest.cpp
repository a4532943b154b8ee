// The runtime flags read their compiled defaults from any thread; hooks
// select one implementation however many threads make the first call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <thread>
#include <vector>

#include <tarn/rpc_metadata/RpcMetadata.h>
#include <tarn/Flags.h>
#include <tarn/PluggableFunctions.h>

namespace tarn {
namespace {

// Checks flag defaults, hook selection and the shared logging handlers, mostly by comparing
// addresses and values. Two tables pair a flag's name with its accessor and expected default; the
// registration test walks them to compare name lookup with accessor, and allDefaults() walks them
// again from eight threads. The flag registry is shared by the whole process, so tests that need a
// wrapper of their own construct one instead of altering a listed flag. Hook selection is
// permanent, so the tests that replace an implementation use local hooks, while the runtime's own
// hooks are only checked for their defaults.
struct BoolFlag {
  const char* name;
  // Returns a reference, so the address of the result identifies the wrapper and can be compared
  // with what a lookup by name finds.
  detail::FlagWrapper<bool>& (*accessor)();
  bool value;
};
struct IntFlag {
  const char* name;
  detail::FlagWrapper<std::int64_t>& (*accessor)();
  std::int64_t value;
};

// The function-local static is built once, on the first call, and the language makes that
// initialization thread-safe. The reader threads depend on this, since they all come here through
// allDefaults().
const std::vector<BoolFlag>& boolFlags() {
  static const std::vector<BoolFlag> flags = {
      {"enable_interaction_overload_protection_server", &::TARN_FLAG_WRAPPER__enable_interaction_overload_protection_server, false},
      {"enable_client_interceptor_framework_metadata", &TARN_FLAG_WRAPPER__enable_client_interceptor_framework_metadata, true},
      {"enable_service_interceptor_framework_metadata", &TARN_FLAG_WRAPPER__enable_service_interceptor_framework_metadata, false},
      {"disable_all_client_interceptors", &TARN_FLAG_WRAPPER__disable_all_client_interceptors, false},
      {"disable_all_service_interceptors", &TARN_FLAG_WRAPPER__disable_all_service_interceptors, false},
      {"enable_python_client_interceptors", &TARN_FLAG_WRAPPER__enable_python_client_interceptors, false},
      {"enable_rust_client_interceptors", &TARN_FLAG_WRAPPER__enable_rust_client_interceptors, false},
      {"rivet_client_enable_bidirectional_propagation", &::TARN_FLAG_WRAPPER__rivet_client_enable_bidirectional_propagation, false},
      {"rivet_client_new_protocol_key", &::TARN_FLAG_WRAPPER__rivet_client_new_protocol_key, true},
      {"rivet_client_binary_rpc_metadata_encoding", &::TARN_FLAG_WRAPPER__rivet_client_binary_rpc_metadata_encoding, false},
      {"rivet_client_rivet_skip_protocol_key", &::TARN_FLAG_WRAPPER__rivet_client_rivet_skip_protocol_key, false},
      {"rivet_client_set_eor_flag", &::TARN_FLAG_WRAPPER__rivet_client_set_eor_flag, false},
      {"rivet_enable_frame_relative_alignment", &rivet::TARN_FLAG_WRAPPER__rivet_enable_frame_relative_alignment, false},
  };
  return flags;
}
const std::vector<IntFlag>& intFlags() {
  static const std::vector<IntFlag> flags = {
      {"tarn_client_checksum_sampling_rate", &::TARN_FLAG_WRAPPER__tarn_client_checksum_sampling_rate, 0},
      {"rivet_client_max_version", &::TARN_FLAG_WRAPPER__rivet_client_max_version, 10},
      {"rivet_allocating_parser_min_buffer_size", &::TARN_FLAG_WRAPPER__rivet_allocating_parser_min_buffer_size, 16},
  };
  return flags;
}

// Reports through its result instead of an EXPECT, so a worker thread can simply count failures.
// The two string flags are in neither table and are therefore read separately at the end.
bool allDefaults() {
  for (const auto& f : boolFlags())
    if (f.accessor().get() != f.value) return false;
  for (const auto& f : intFlags())
    if (f.accessor().get() != f.value) return false;
  return ::TARN_FLAG_WRAPPER__rivet_frame_parser().get() == "strategy" &&
         TARN_FLAG_WRAPPER__disabled_service_interceptors().get().empty();
}

TEST(RuntimeFlags, EveryFlagIsRegisteredAtLoadAndReadsItsDefault) {
  for (const auto& f : boolFlags()) {
    SCOPED_TRACE(f.name);
    // Equal addresses show that the name leads to the very wrapper the accessor returns, not to
    // another one with the same default.
    EXPECT_EQ(detail::findRegisteredFlagWrapper<bool>(f.name), &f.accessor());
    EXPECT_EQ(f.accessor().name(), f.name);
    EXPECT_EQ(f.accessor().get(), f.value);
  }
  for (const auto& f : intFlags()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(detail::findRegisteredFlagWrapper<std::int64_t>(f.name), &f.accessor());
    EXPECT_EQ(f.accessor().get(), f.value);
  }
  EXPECT_EQ(detail::findRegisteredFlagWrapper<std::string>("rivet_frame_parser"),
            &::TARN_FLAG_WRAPPER__rivet_frame_parser());
  EXPECT_EQ(detail::findRegisteredFlagWrapper<std::string>("disabled_service_interceptors"),
            &TARN_FLAG_WRAPPER__disabled_service_interceptors());
  // A name is registered in the map of its own type only.
  EXPECT_EQ(detail::findRegisteredFlagWrapper<bool>("rivet_client_max_version"), nullptr);
  // The observer name joins a fixed prefix, the value type and the flag name: TARN_FLAG_, then
  // int64_, then rivet_client_max_version.
  EXPECT_EQ(::TARN_FLAG_WRAPPER__rivet_client_max_version().observerName(),
            "TARN_FLAG_int64_rivet_client_max_version");
}

TEST(RuntimeFlags, StringFlagsReturnAFreshCopyEachRead) {
  auto& parser = ::TARN_FLAG_WRAPPER__rivet_frame_parser();
  std::string a = parser.get();
  a += "-changed";
  EXPECT_EQ(parser.get(), "strategy");
  EXPECT_EQ(TARN_FLAG_WRAPPER__disabled_service_interceptors().get(), "");
}

TEST(RuntimeFlags, ASecondWrapperOfANameKeepsTheFirstRegistered) {
  // Static storage keeps both wrappers alive after the test body returns, so a pointer held by the
  // registry does not dangle.
  static detail::FlagWrapper<std::int64_t> first("test_only_duplicate_name", 1);
  static detail::FlagWrapper<std::int64_t> second("test_only_duplicate_name", 2);
  EXPECT_EQ(detail::findRegisteredFlagWrapper<std::int64_t>("test_only_duplicate_name"), &first);
  EXPECT_EQ(first.get(), 1);
  // Losing the registration does not disable the second wrapper: a lookup by name finds the first,
  // but a direct read still gives its own default, 2.
  EXPECT_EQ(second.get(), 2);
}

// The override is set to the opposite of the default, so each of the three reads shows which
// source supplied the value: false, true, then false again.
TEST(RuntimeFlags, OverrideWinsUntilCleared) {
  static detail::FlagWrapper<bool> flag("test_only_override", false);
  EXPECT_FALSE(flag.get());
  flag.setOverride(true);
  EXPECT_TRUE(flag.get());
  flag.clearOverride();
  EXPECT_FALSE(flag.get());
}

TEST(RuntimeFlags, TheDefaultBackendKnowsOnlyTheServerHeaderNames) {
  auto& backend = detail::getFlagsBackend();
  for (const char* name : {"server_header_reject_framed", "server_header_reject_unframed", "server_header_reject_all"})
    EXPECT_EQ(**backend.getFlagObserverBool(name), std::optional<bool>(false)) << name;
  // An empty optional means the backend has no value for the name, which differs from a known
  // false. The answer also depends on the type asked for: server_header_reject_all is known as a
  // bool but not as an int64 or a string.
  EXPECT_EQ(**backend.getFlagObserverBool("rivet_client_new_protocol_key"), std::nullopt);
  EXPECT_EQ(**backend.getFlagObserverInt64("server_header_reject_all"), std::nullopt);
  EXPECT_EQ(**backend.getFlagObserverString("server_header_reject_all"), std::nullopt);
  // A backend name that is a bool false does not hide a flag's own default.
  static detail::FlagWrapper<bool> shadow("server_header_reject_all", true);
  // The wrapper's default is true, yet the read gives false: a value the backend holds takes
  // precedence, and the default applies when the backend answers nullopt.
  EXPECT_FALSE(shadow.get());
}

TEST(RuntimeFlags, EightThreadsReadEveryDefault) {
  // The threads spin on this gate so that their reads overlap instead of running one after another
  // as each thread starts.
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i)
        if (!allDefaults()) ++wrong;
    });
  go = true;
  // Joining first makes the count final, and it ends the threads' use of the locals they captured
  // by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A hook of its own per round, so every round races a first call.
int answerA() { return 1; }
// Returns a different number from answerA, so the result of a call tells which implementation ran.
int answerB() { return 2; }

TEST(PluggableFunctions, SixteenThreadsRacingTheFirstCallAllRunTheDefault) {
  for (int round = 0; round < 50; ++round) {
    detail::ReplaceableHook<int()> hook(&answerA);
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        if (hook() != 1) ++wrong;
      });
    // Pairs with the acquire load in the threads: one that sees true also sees what was written
    // before this store.
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Selected for good: a later replacement is refused.
    EXPECT_FALSE(hook.replace(&answerB));
    EXPECT_EQ(hook(), 1);
  }
}

TEST(PluggableFunctions, AReplacementBeforeTheFirstCallStaysSelected) {
  detail::ReplaceableHook<int()> hook(&answerA);
  // A null replacement is refused without using up the selection, so the next one still succeeds.
  // That success is itself final: answerA is refused although the hook has not been called yet.
  EXPECT_FALSE(hook.replace(nullptr));
  EXPECT_TRUE(hook.replace(&answerB));
  EXPECT_FALSE(hook.replace(&answerA));
  EXPECT_EQ(hook(), 2);
  EXPECT_EQ(hook.choose_slow(), &answerB);
}

TEST(PluggableFunctions, TheRuntimeHooksRunTheirDefaults) {
  EXPECT_EQ(detail::createFlagsBackend(), nullptr);
  // The two hooks taking call options (no options object exists at this
  // layer) select their do-nothing defaults.
  EXPECT_EQ(detail::makeFrameworkMetadata.choose_slow(), &detail::TARN__PLUGGABLE_FUNC_DEFAULT_makeFrameworkMetadata);
  EXPECT_EQ(detail::postProcessFrameworkMetadata.choose_slow(),
            &detail::TARN__PLUGGABLE_FUNC_DEFAULT_postProcessFrameworkMetadata);
  auto storage = detail::initializeInterceptorFrameworkMetadataStorage();
  // Checked before the next step, because the storage is then moved into the serializer, which
  // yields null for it.
  EXPECT_TRUE(storage.empty());
  EXPECT_EQ(detail::serializeFrameworkMetadata(std::move(storage)), nullptr);
  HeaderMap headers;
  headers["k"] = "v";
  EXPECT_FALSE(detail::ingestFrameworkMetadataOnResponseHeader(headers));
  EXPECT_EQ(headers.size(), 1u);
  detail::ingestFrameworkMetadataOnResponse(drosk::IoChunk::copyBuffer("x", 1));
  detail::hookForClientTransport(nullptr);
  EXPECT_EQ(detail::getTransportMetadataPush(nullptr), std::nullopt);

  const ClientHostMetadata md = detail::getClientHostMetadata();
  // Zero-filled and passed as one byte shorter than it is, so the last byte stays zero and the
  // name is terminated even if gethostname cuts it.
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_EQ(md.hostname, std::optional<std::string>(expected));
  EXPECT_FALSE(md.otherMetadata.has_value());
}

TEST(PluggableFunctions, HostMetadataWithoutAHostName) {
  // Stands in for gethostname with the same convention, -1 and errno for failure; the result is
  // then an absent hostname, not an empty one.
  auto failing = [](char*, std::size_t) {
    errno = EFAULT;
    return -1;
  };
  EXPECT_FALSE(detail::clientHostMetadataFrom(failing).hostname.has_value());
  // A name that fills the whole buffer comes back cut, never read past it.
  auto full = [](char* buf, std::size_t n) {
    // Fills all n bytes and reports success without a terminator, so the caller has to bound the
    // name itself; 255 characters are expected back.
    std::memset(buf, 'h', n);
    return 0;
  };
  EXPECT_EQ(detail::clientHostMetadataFrom(full).hostname, std::string(255, 'h'));
}

// Comparing addresses shows that different keys, the empty one included, reach one and the same
// handler of each kind, so a handler cannot hold state for a single key.
TEST(LoggingEventRegistry, HandlersAreSharedAndIgnoreTheKey) {
  const auto& registry = getLoggingEventRegistry();
  EXPECT_EQ(&registry, &getLoggingEventRegistry());
  EXPECT_EQ(&registry.getServerEventHandler("a"), &registry.getServerEventHandler("b"));
  EXPECT_EQ(&registry.getConnectionEventHandler("a"), &registry.getConnectionEventHandler(""));
  EXPECT_EQ(&registry.getApplicationEventHandler("a"), &registry.getApplicationEventHandler("z"));
  EXPECT_EQ(&registry.getServerTrackerHandler("a"), &registry.getServerTrackerHandler("q"));
  EXPECT_EQ(&registry.getRequestEventHandler("a"), &registry.getRequestEventHandler("r"));
}

}  // namespace
}  // namespace tarn
