// Module "Native": the desktop application's fifteen functions into the
// addon. The library registers itself when it is loaded.
//
// Every function checks that the addon is initialized, then the exact
// number and the types of its arguments, and throws the TypeError of the
// function before changing anything when they are wrong. No C++ exception
// leaves a Node-API callback: each becomes a pending JavaScript error (an
// exception thrown by a JavaScript callback is passed on as it is).
#include <node_api.h>

#include "TessarineNative/addon/ServiceConnector.h"
#include "TessarineNative/media/VideoHelpers.h"
#include "TessarineNative/state/Native.h"

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tessarine {
namespace {

std::atomic<bool> initialized_{false};

// The state is one per process, but every environment that loads the
// library (the main thread's and each worker's) calls into it from its own
// thread, and any environment's clean-up frees it. Each call holds this lock
// for its whole run, so calls of different environments take turns; a
// clean-up takes the state out under it, once no call is inside, and frees
// it after letting go, so that no environment's call waits while the
// event-base thread ends. Recursive: a JavaScript callback may call the addon
// again on the same thread.
std::recursive_mutex& stateMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

constexpr char kNotInitialized[] = "Native not initialized";
constexpr char kAlreadyInitialized[] = "Native already initialized";

// A Node-API call failed; the error information is taken when it happens.
class NapiFailure : public std::exception {
 public:
  NapiFailure(napi_status status, std::string message) : status_(status), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  napi_status status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

 private:
  napi_status status_;
  std::string message_;
};

// The arguments are wrong in a way only their values show.
struct IncorrectArguments {};

void check(napi_env env, napi_status status) {
  if (status == napi_ok) return;
  std::string message;
  const napi_extended_error_info* info = nullptr;
  if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr && info->error_message != nullptr) {
    message = info->error_message;
  }
  throw NapiFailure(status, std::move(message));
}

bool exceptionPending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

void throwError(napi_env env, const char* message) {
  if (!exceptionPending(env)) napi_throw_error(env, nullptr, message);
}

void throwTypeError(napi_env env, const char* message) {
  if (!exceptionPending(env)) napi_throw_type_error(env, nullptr, message);
}

// A pending JavaScript exception wins; otherwise an error with Node-API's
// message, a TypeError when a value of another type was expected.
void throwFailure(napi_env env, const NapiFailure& failure) {
  const char* text = failure.message().empty() ? "Error in native callback" : failure.message().c_str();
  switch (failure.status()) {
    case napi_object_expected:
    case napi_string_expected:
    case napi_number_expected:
    case napi_boolean_expected:
      throwTypeError(env, text);
      break;
    default:
      throwError(env, text);
  }
}

enum class Type { String, Number, Function, Buffer };

struct Signature {
  const char* message;  // the function's TypeError for wrong arguments
  std::initializer_list<Type> types;
};

napi_value makeString(napi_env env, const std::string& text) {
  napi_value value = nullptr;
  check(env, napi_create_string_utf8(env, text.data(), text.size(), &value));
  return value;
}

napi_value makeNumber(napi_env env, double number) {
  napi_value value = nullptr;
  check(env, napi_create_double(env, number, &value));
  return value;
}

// A JavaScript function received by the running call, valid only during it.
class JsFunction {
 public:
  JsFunction(napi_env env, napi_value function) : env_(env), function_(function) {}

  // Calls it with the global object as `this`; the result is ignored. A
  // JavaScript exception is left pending and thrown as NapiFailure.
  template <std::size_t N>
  void call(const std::array<napi_value, N>& arguments) const {
    napi_value global = nullptr;
    check(env_, napi_get_global(env_, &global));
    napi_value result = nullptr;
    check(env_, napi_call_function(env_, global, function_, N, arguments.data(), &result));
  }

  napi_env env() const noexcept { return env_; }

 private:
  napi_env env_;
  napi_value function_;
};

class Arguments {
 public:
  static constexpr std::size_t kMax = 4;

  Arguments(napi_env env, napi_callback_info info) : env_(env) {
    check(env, napi_get_cb_info(env, info, &count_, values_.data(), nullptr, nullptr));
  }

  bool match(const Signature& signature) const {
    if (count_ != signature.types.size()) return false;
    std::size_t i = 0;
    for (Type type : signature.types) {
      if (!is(values_[i++], type)) return false;
    }
    return true;
  }

  std::string string(std::size_t i) const {
    std::size_t length = 0;
    check(env_, napi_get_value_string_utf8(env_, values_[i], nullptr, 0, &length));
    std::string text(length, '\0');
    std::size_t copied = 0;
    check(env_, napi_get_value_string_utf8(env_, values_[i], text.data(), length + 1, &copied));
    text.resize(copied);
    return text;
  }
  double number(std::size_t i) const {
    double value = 0;
    check(env_, napi_get_value_double(env_, values_[i], &value));
    return value;
  }
  std::uint32_t uint32(std::size_t i) const {
    std::uint32_t value = 0;
    check(env_, napi_get_value_uint32(env_, values_[i], &value));
    return value;
  }
  std::int32_t int32(std::size_t i) const {
    std::int32_t value = 0;
    check(env_, napi_get_value_int32(env_, values_[i], &value));
    return value;
  }
  std::span<std::uint8_t> buffer(std::size_t i) const {
    void* data = nullptr;
    std::size_t length = 0;
    check(env_, napi_get_buffer_info(env_, values_[i], &data, &length));
    return {static_cast<std::uint8_t*>(data), data == nullptr ? 0 : length};
  }
  JsFunction function(std::size_t i) const { return JsFunction(env_, values_[i]); }

 private:
  bool is(napi_value value, Type type) const {
    if (type == Type::Buffer) {
      bool buffer = false;
      check(env_, napi_is_buffer(env_, value, &buffer));
      return buffer;
    }
    napi_valuetype actual = napi_undefined;
    check(env_, napi_typeof(env_, value, &actual));
    switch (type) {
      case Type::String: return actual == napi_string;
      case Type::Number: return actual == napi_number;
      case Type::Function: return actual == napi_function;
      case Type::Buffer: break;
    }
    return false;
  }

  napi_env env_;
  std::size_t count_ = kMax;
  std::array<napi_value, kMax> values_{};
};

// The common frame of every function but initialize.
template <class Body>
napi_value invoke(napi_env env, napi_callback_info info, const Signature& signature, Body&& body) {
  try {
    const std::lock_guard lock(stateMutex());
    if (!initialized_.load()) {
      throwTypeError(env, kNotInitialized);
      return nullptr;
    }
    const Arguments arguments(env, info);
    if (!arguments.match(signature)) {
      throwTypeError(env, signature.message);
      return nullptr;
    }
    Native* native = Native::instance();
    if (native == nullptr) {
      throwTypeError(env, kNotInitialized);
      return nullptr;
    }
    body(arguments, *native);
  } catch (const IncorrectArguments&) {
    throwTypeError(env, signature.message);
  } catch (const NapiFailure& failure) {
    throwFailure(env, failure);
  } catch (const std::exception& e) {
    throwError(env, e.what());
  } catch (...) {
    throwError(env, "Unknown error in Native");
  }
  return nullptr;
}

// Width and height of a frame function, and its buffer checked to hold the
// picture (computed in 64 bits).
struct FrameTarget {
  std::span<std::uint8_t> buffer;
  std::uint16_t width;
  std::uint16_t height;
};

FrameTarget frameTarget(const Arguments& arguments) {
  FrameTarget target{arguments.buffer(0), static_cast<std::uint16_t>(arguments.uint32(1)),
                     static_cast<std::uint16_t>(arguments.uint32(2))};
  if (target.buffer.size() < VideoHelpers::requiredBytes(target.width, target.height)) throw IncorrectArguments();
  return target;
}

Native::LogCallback logCallback(const JsFunction& function) {
  return [function](const std::string& line) { function.call(std::array{makeString(function.env(), line)}); };
}

napi_value initialize(napi_env env, napi_callback_info info) {
  const std::lock_guard lock(stateMutex());
  if (initialized_.exchange(true)) {
    throwTypeError(env, kAlreadyInitialized);
    return nullptr;
  }
  try {
    const Arguments arguments(env, info);
    if (!arguments.match({"", {Type::String, Type::String}})) {
      initialized_.store(false);
      throwTypeError(env, "Native initialization arguments are incorrect");
      return nullptr;
    }
    Native::create(arguments.string(0), arguments.string(1), addonServiceConnector());
    return nullptr;
  } catch (const NapiFailure& failure) {
    throwFailure(env, failure);
  } catch (const std::exception& e) {
    throwError(env, e.what());
  } catch (...) {
    throwError(env, "Unknown error in Native");
  }
  initialized_.store(false);
  return nullptr;
}

napi_value processLogInfo(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native processLogInfo arguments are incorrect", {Type::Function}},
                [](const Arguments& a, Native& native) { native.processLogInfo(logCallback(a.function(0))); });
}

napi_value processLogError(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native processLogError arguments are incorrect", {Type::Function}},
                [](const Arguments& a, Native& native) { native.processLogError(logCallback(a.function(0))); });
}

napi_value clearAdbDevice(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native clearAdbDevice() arguments are incorrect", {}},
                [](const Arguments&, Native& native) { native.clearAdbDevice(); });
}

napi_value setAdbDevice(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native setAdbDevice arguments are incorrect", {Type::String}},
                [](const Arguments& a, Native& native) { native.setAdbDevice(a.string(0)); });
}

napi_value setAdbPath(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native setAdbPath arguments are incorrect", {Type::String}},
                [](const Arguments& a, Native& native) { native.setAdbPath(a.string(0)); });
}

napi_value clearMetricsTraceConfig(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native clearMetricsTraceConfig() arguments are incorrect", {}},
                [](const Arguments&, Native& native) { native.clearMetricsTraceConfig(); });
}

napi_value setMetricsTraceConfig(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native setMetricsTraceConfig arguments are incorrect", {Type::Buffer}},
                [](const Arguments& a, Native& native) {
                  const std::span<std::uint8_t> bytes = a.buffer(0);
                  native.setMetricsTraceConfig(
                      std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                });
}

napi_value processMetrics(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native processMetrics arguments are incorrect", {Type::Number, Type::Function}},
                [](const Arguments& a, Native& native) {
                  const std::int32_t interval = a.int32(0);
                  const JsFunction function = a.function(1);
                  native.processMetrics(interval, [&function](std::chrono::nanoseconds time,
                                                              const std::string& counterName,
                                                              const std::string& processName, double value) {
                    const napi_env callEnv = function.env();
                    napi_value process = nullptr;
                    if (processName.empty()) {
                      check(callEnv, napi_get_null(callEnv, &process));
                    } else {
                      process = makeString(callEnv, processName);
                    }
                    function.call(std::array{makeNumber(callEnv, static_cast<double>(time.count()) / 1'000'000'000.0),
                                             makeString(callEnv, counterName), process, makeNumber(callEnv, value)});
                  });
                });
}

napi_value clearVideoConfig(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native clearVideoConfig arguments are incorrect", {}},
                [](const Arguments&, Native& native) { native.clearVideoConfig(); });
}

napi_value setVideoConfig(napi_env env, napi_callback_info info) {
  return invoke(env, info,
                {"Native setVideoConfig arguments are incorrect", {Type::Number, Type::Number, Type::Number, Type::Number}},
                [](const Arguments& a, Native& native) {
                  auto config = std::make_shared<VideoConfig>();
                  config->width = static_cast<std::uint16_t>(a.uint32(0));
                  config->height = static_cast<std::uint16_t>(a.uint32(1));
                  config->bitRate = a.uint32(2);
                  config->historyLength = static_cast<std::int64_t>(std::uint64_t{a.uint32(3)} * 1'000'000'000u);
                  native.setVideoConfig(std::move(config));
                });
}

napi_value fetchVideoFrame(napi_env env, napi_callback_info info) {
  return invoke(env, info,
                {"Native fetchVideoFrame arguments are incorrect", {Type::Buffer, Type::Number, Type::Number}},
                [](const Arguments& a, Native& native) {
                  const FrameTarget target = frameTarget(a);
                  native.fetchVideoFrame(target.buffer, target.width, target.height);
                });
}

napi_value clearVideoSnapshot(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native clearVideoSnapshot arguments are incorrect", {}},
                [](const Arguments&, Native& native) { native.clearVideoSnapshot(); });
}

napi_value setVideoSnapshot(napi_env env, napi_callback_info info) {
  return invoke(env, info, {"Native setVideoSnapshot arguments are incorrect", {Type::Number}},
                [](const Arguments& a, Native& native) {
                  const std::optional<std::int64_t> t = VideoSnapshot::timestampFromSeconds(a.number(0));
                  if (!t) throw IncorrectArguments();
                  native.setVideoSnapshot(*t);
                });
}

napi_value fetchVideoSnapshotFrame(napi_env env, napi_callback_info info) {
  return invoke(env, info,
                {"Native fetchVideoSnapshotFrame arguments are incorrect", {Type::Buffer, Type::Number, Type::Number}},
                [](const Arguments& a, Native& native) {
                  const FrameTarget target = frameTarget(a);
                  native.fetchVideoSnapshotFrame(target.buffer, target.width, target.height);
                });
}

// The environment is going away: free everything, waiting for the
// event-base thread to end (outside the lock: other environments' calls
// find the addon uninitialized meanwhile).
void finalize(void* /*arg*/) {
  std::unique_ptr<Native> state;
  try {
    const std::lock_guard lock(stateMutex());
    if (initialized_.exchange(false)) state = Native::release();
  } catch (...) {
  }
  state.reset();
}

struct Export {
  const char* name;
  napi_callback callback;
};

constexpr Export kExports[] = {
    {"initialize", initialize},
    {"processLogInfo", processLogInfo},
    {"processLogError", processLogError},
    {"clearAdbDevice", clearAdbDevice},
    {"setAdbDevice", setAdbDevice},
    {"setAdbPath", setAdbPath},
    {"clearMetricsTraceConfig", clearMetricsTraceConfig},
    {"setMetricsTraceConfig", setMetricsTraceConfig},
    {"processMetrics", processMetrics},
    {"clearVideoConfig", clearVideoConfig},
    {"setVideoConfig", setVideoConfig},
    {"fetchVideoFrame", fetchVideoFrame},
    {"clearVideoSnapshot", clearVideoSnapshot},
    {"setVideoSnapshot", setVideoSnapshot},
    {"fetchVideoSnapshotFrame", fetchVideoSnapshotFrame},
};

napi_value registerInterface(napi_env env, napi_value exports) {
  try {
    for (const Export& e : kExports) {
      napi_value key = nullptr;
      check(env, napi_create_string_utf8(env, e.name, std::strlen(e.name), &key));
      napi_value function = nullptr;
      check(env, napi_create_function(env, nullptr, 0, e.callback, nullptr, &function));
      check(env, napi_set_property(env, exports, key, function));
    }
    // Keyed by this load's env: a second load of the library in one process
    // registers its own hook (Node refuses a repeated function and argument).
    check(env, napi_add_env_cleanup_hook(env, finalize, env));
    return exports;
  } catch (const NapiFailure& failure) {
    throwFailure(env, failure);
  } catch (const std::exception& e) {
    throwError(env, e.what());
  } catch (...) {
    throwError(env, "Unknown error while registering the module");
  }
  return nullptr;
}

}  // namespace
}  // namespace tessarine

extern "C" {

static napi_value __napi_registerInterface(napi_env env, napi_value exports) {
  return tessarine::registerInterface(env, exports);
}

static napi_module tessarineModule = {
    1,  // nm_version
    0,  // nm_flags
    __FILE__,
    __napi_registerInterface,
    "Native",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) static void _register_Native() { napi_module_register(&tessarineModule); }

}  // extern "C"
