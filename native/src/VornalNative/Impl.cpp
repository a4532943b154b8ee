// Module "VornalNative": getOrCreateMachineId() returns the machine
// identifier as a string. The library registers itself when it is loaded.
//
// No C++ exception leaves a Node-API callback: each one turns a failure
// into a pending JavaScript error.
#include <node_api.h>

#include <exception>
#include <string>

#include "machine_id/MachineId.h"

namespace {

// Throws a JavaScript Error with `message` unless one is pending already.
void throwError(napi_env env, const char* message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  napi_throw_error(env, nullptr, message);
}

napi_value getOrCreateMachineId(napi_env env, napi_callback_info /*info*/) {
  try {
    const std::string id = Machineid::getOrCreateMachineId();
    napi_value result = nullptr;
    if (napi_create_string_utf8(env, id.data(), id.size(), &result) != napi_ok) {
      throwError(env, "Failed to create the machine id string");
      return nullptr;
    }
    return result;
  } catch (const std::exception& e) {
    throwError(env, e.what());
  } catch (...) {
    throwError(env, "Unknown error while getting the machine id");
  }
  return nullptr;
}

// The identifier stays cached until the process ends: nothing to free.
void finalize(void* /*arg*/) {}

}  // namespace

extern "C" {

static napi_value __napi_registerInterface(napi_env env, napi_value exports) {
  try {
    napi_value key = nullptr;
    napi_value function = nullptr;
    if (napi_create_string_utf8(env, "getOrCreateMachineId", NAPI_AUTO_LENGTH, &key) != napi_ok) {
      throwError(env, "Failed to create the property name");
      return nullptr;
    }
    if (napi_create_function(env, nullptr, 0, getOrCreateMachineId, nullptr, &function) != napi_ok) {
      throwError(env, "Failed to create the function");
      return nullptr;
    }
    if (napi_set_property(env, exports, key, function) != napi_ok) {
      throwError(env, "Failed to set the exports property");
      return nullptr;
    }
    // Keyed by this load's env: Node refuses (aborts on) a second hook with
    // the same function and argument, and a second process.dlopen of the
    // library in one environment runs this again.
    if (napi_add_env_cleanup_hook(env, finalize, env) != napi_ok) {
      throwError(env, "Failed to add the clean-up hook");
      return nullptr;
    }
    return exports;
  } catch (const std::exception& e) {
    throwError(env, e.what());
  } catch (...) {
    throwError(env, "Unknown error while registering the module");
  }
  return nullptr;
}

static napi_module vornalModule = {
    1,  // nm_version
    0,  // nm_flags
    __FILE__,
    __napi_registerInterface,
    "VornalNative",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) static void registerVornalModule() { napi_module_register(&vornalModule); }

}  // extern "C"
