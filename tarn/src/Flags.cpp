/*
 * Keeps the process-wide maps from flag names to flag wrappers, gives each pluggable hook its
 * default function, and defines the flags themselves. A flag's accessor builds its wrapper on
 * first use, and a global next to it calls the accessor during load so that the flag can be found
 * by name before anyone reads it. Lookups go by value type first and then by name. The hooks are
 * constant-initialised, so they are ready before any of this load-time code runs.
 */
#include <tarn/Flags.h>

#include <unistd.h>

#include <map>
#include <mutex>

#include <drosk/synchronization/ForkAwareMutex.h>
#include <drosk/synchronization/Synchronized.h>

#include <tarn/PluggableFunctions.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::detail {

namespace {

// The first reads of any flag resolve the backend through the pluggable
// factory; installed before this unit's flags are constructed.
const bool kBackendFactoryInstalled = [] {
  // The lambda calls the createFlagsBackend hook when the factory runs, not when it is installed.
  drosk::observer::setFlagsBackendFactory([] { return createFlagsBackend(); });
  return true;
}();

// Each map is held over one insertion or lookup only: a short fork-aware
// lock, so a forked child finds it whole and free and registers its own
// flags.
template <class T>
using FlagMap = drosk::Synchronized<std::map<std::string_view, FlagWrapper<T>*, std::less<>>,
                                    drosk::ShortForkAwareSharedMutex>;

// One map per value type, so a name is unique only within its type. Keys are views and values are
// plain pointers: the registry owns neither, and both must stay valid as long as it can be
// searched. The flags below meet this with string literals and wrappers that are never destroyed.
struct FlagsRegistry {
  FlagMap<std::int64_t> int64Flags;
  FlagMap<bool> boolFlags;
  FlagMap<std::string> stringFlags;

  template <class T>
  FlagMap<T>& of() {
    // The last branch takes whatever is neither bool nor int64, but it compiles only for
    // std::string, since the return type must match the map.
    if constexpr (std::is_same_v<T, bool>) return boolFlags;
    else if constexpr (std::is_same_v<T, std::int64_t>) return int64Flags;
    else return stringFlags;
  }
};

FlagsRegistry& getFlagsRegistry() {
  // A function-local static is ready for whichever unit registers first during load. It is never
  // deleted, so lookups made while static objects are being destroyed still find it.
  static auto* registry = new FlagsRegistry();
  return *registry;
}
DROSK_MAKE_AT_LOAD(getFlagsRegistry());

template <class T>
void registerIn(std::string_view name, FlagWrapper<T>* wrapper) {
  // emplace leaves an existing entry alone: when a name is registered twice for one type, the
  // first wrapper remains the one that is found.
  getFlagsRegistry().of<T>().withWLock([&](auto& map) { map.emplace(name, wrapper); });
}

}  // namespace

void registerFlagWrapper(std::string_view name, FlagWrapper<bool>* wrapper) { registerIn(name, wrapper); }
void registerFlagWrapper(std::string_view name, FlagWrapper<std::int64_t>* wrapper) { registerIn(name, wrapper); }
void registerFlagWrapper(std::string_view name, FlagWrapper<std::string>* wrapper) { registerIn(name, wrapper); }

template <class T>
FlagWrapper<T>* findRegisteredFlagWrapper(std::string_view name) {
  // Null for an unknown name, and also for a name registered under another value type. The pointer
  // is used after the lock is released, which relies on the wrapper never being destroyed.
  return getFlagsRegistry().of<T>().withRLock([&](const auto& map) -> FlagWrapper<T>* {
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
  });
}
// The template's body is visible only in this unit, so other units can link against just these
// three instantiations. A new value type needs its own line here, plus a map and a branch in the
// registry.
template FlagWrapper<bool>* findRegisteredFlagWrapper<bool>(std::string_view);
template FlagWrapper<std::int64_t>* findRegisteredFlagWrapper<std::int64_t>(std::string_view);
template FlagWrapper<std::string>* findRegisteredFlagWrapper<std::string>(std::string_view);

FlagsBackend& getFlagsBackend() {
  (void)kBackendFactoryInstalled;
  return drosk::observer::getFlagsBackend();
}

// ---- pluggable functions ------------------------------------------------

std::unique_ptr<FlagsBackend> TARN__PLUGGABLE_FUNC_DEFAULT_createFlagsBackend() { return nullptr; }
std::unique_ptr<LoggingEventRegistry> TARN__PLUGGABLE_FUNC_DEFAULT_makeLoggingEventRegistry() {
  return makeDefaultLoggingEventRegistry();
}
// With this default, makeRequestRpcMetadata leaves the framework metadata field unset, and as the
// dynamic object stays empty no construction event is logged.
std::unique_ptr<drosk::IoChunk> TARN__PLUGGABLE_FUNC_DEFAULT_makeFrameworkMetadata(const RpcOptions&,
                                                                                   drosk::dynamic&) {
  return nullptr;
}
InterceptorFrameworkMetadataStorage TARN__PLUGGABLE_FUNC_DEFAULT_initializeInterceptorFrameworkMetadataStorage() {
  return {};
}
void TARN__PLUGGABLE_FUNC_DEFAULT_postProcessFrameworkMetadata(InterceptorFrameworkMetadataStorage&,
                                                               const RpcOptions&) {}
std::unique_ptr<drosk::IoChunk> TARN__PLUGGABLE_FUNC_DEFAULT_serializeFrameworkMetadata(
    InterceptorFrameworkMetadataStorage&&) {
  return nullptr;
}
bool TARN__PLUGGABLE_FUNC_DEFAULT_ingestFrameworkMetadataOnResponseHeader(HeaderMap&) { return false; }
void TARN__PLUGGABLE_FUNC_DEFAULT_ingestFrameworkMetadataOnResponse(std::unique_ptr<drosk::IoChunk>&&) {}

// hostnameCall must return 0 on success; on any other result the hostname keeps its default value.
// The copy stops at the first zero byte, so a call that fills all 256 bytes yields at most 255
// characters.
ClientHostMetadata clientHostMetadataFrom(int (*hostnameCall)(char*, std::size_t)) {
  ClientHostMetadata md;
  char buf[256];
  if (hostnameCall(buf, sizeof(buf)) == 0) {
    // A name that fills the buffer need not be terminated.
    buf[sizeof(buf) - 1] = '\0';
    md.hostname = std::string(buf);
  }
  return md;
}
ClientHostMetadata TARN__PLUGGABLE_FUNC_DEFAULT_getClientHostMetadata() {
  // The captureless lambda converts to the plain function pointer that the helper takes.
  return clientHostMetadataFrom([](char* buf, std::size_t n) { return ::gethostname(buf, n); });
}
void TARN__PLUGGABLE_FUNC_DEFAULT_hookForClientTransport(drosk::IoTransport*) {}

// Pastes the hook's name onto the default's prefix, so a hook and its default must be spelled
// alike. The variadic part carries the function signature, whose commas would otherwise split the
// macro argument.
#define TARN_PLUGGABLE(name, ...) \
  ReplaceableHook<__VA_ARGS__> name(&TARN__PLUGGABLE_FUNC_DEFAULT_##name)

// constinit makes the compiler reject a hook that would need run-time initialisation. Static
// constructors in other units can therefore call or replace these hooks whatever the load order.
constinit TARN_PLUGGABLE(createFlagsBackend, std::unique_ptr<FlagsBackend>());
constinit TARN_PLUGGABLE(makeLoggingEventRegistry, std::unique_ptr<LoggingEventRegistry>());
constinit TARN_PLUGGABLE(makeFrameworkMetadata, std::unique_ptr<drosk::IoChunk>(const RpcOptions&, drosk::dynamic&));
constinit TARN_PLUGGABLE(initializeInterceptorFrameworkMetadataStorage, InterceptorFrameworkMetadataStorage());
constinit TARN_PLUGGABLE(postProcessFrameworkMetadata, void(InterceptorFrameworkMetadataStorage&, const RpcOptions&));
constinit TARN_PLUGGABLE(serializeFrameworkMetadata,
                         std::unique_ptr<drosk::IoChunk>(InterceptorFrameworkMetadataStorage&&));
constinit TARN_PLUGGABLE(ingestFrameworkMetadataOnResponseHeader, bool(HeaderMap&));
constinit TARN_PLUGGABLE(ingestFrameworkMetadataOnResponse, void(std::unique_ptr<drosk::IoChunk>&&));
constinit TARN_PLUGGABLE(getClientHostMetadata, ClientHostMetadata());
constinit TARN_PLUGGABLE(hookForClientTransport, void(drosk::IoTransport*));

#undef TARN_PLUGGABLE

}  // namespace tarn::detail

// ---- the flags ------------------------------------------------------------
//
// Each accessor makes its wrapper once and never destroys it; the
// TARN_FLAG_REGISTER__ global makes it (and so registers it) at load.
#define TARN_DEFINE_FLAG(type, name, defaultValue)                                              \
  ::tarn::detail::FlagWrapper<type>& TARN_FLAG_WRAPPER__##name() {                              \
    static auto* wrapper = new ::tarn::detail::FlagWrapper<type>(#name, type(defaultValue));    \
    return *wrapper;                                                                            \
  }                                                                                             \
  ::tarn::detail::FlagWrapper<type>* TARN_FLAG_REGISTER__##name = &TARN_FLAG_WRAPPER__##name()

// A flag registers under its bare name, without the namespace it is defined in. The accessors
// below live in three scopes, yet their names share one map per type and so must differ.
TARN_DEFINE_FLAG(bool, enable_interaction_overload_protection_server, false);
TARN_DEFINE_FLAG(std::int64_t, tarn_client_checksum_sampling_rate, 0);
TARN_DEFINE_FLAG(std::int64_t, rivet_client_max_version, 10);
TARN_DEFINE_FLAG(bool, rivet_client_enable_bidirectional_propagation, false);
TARN_DEFINE_FLAG(bool, rivet_client_new_protocol_key, true);
TARN_DEFINE_FLAG(bool, rivet_client_binary_rpc_metadata_encoding, false);
TARN_DEFINE_FLAG(bool, rivet_client_rivet_skip_protocol_key, false);
TARN_DEFINE_FLAG(bool, rivet_client_set_eor_flag, false);
// The macro converts the literal with type(defaultValue), so the wrapper receives a std::string.
TARN_DEFINE_FLAG(std::string, rivet_frame_parser, "strategy");
TARN_DEFINE_FLAG(std::int64_t, rivet_allocating_parser_min_buffer_size, 16);

namespace tarn {
TARN_DEFINE_FLAG(bool, enable_client_interceptor_framework_metadata, true);
TARN_DEFINE_FLAG(bool, enable_service_interceptor_framework_metadata, false);
TARN_DEFINE_FLAG(bool, disable_all_client_interceptors, false);
TARN_DEFINE_FLAG(bool, disable_all_service_interceptors, false);
TARN_DEFINE_FLAG(std::string, disabled_service_interceptors, "");
TARN_DEFINE_FLAG(bool, enable_python_client_interceptors, false);
TARN_DEFINE_FLAG(bool, enable_rust_client_interceptors, false);
}  // namespace tarn

namespace tarn::rivet {
TARN_DEFINE_FLAG(bool, rivet_enable_frame_relative_alignment, false);
}  // namespace tarn::rivet
