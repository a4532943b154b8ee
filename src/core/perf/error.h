// The one error type of the performance module: the trace store, the trace
// processor and its sessions, capture on the headset and the analyses all
// return it. `message()` is the fixed display text; only `IoError` has a
// cause (its I/O error).
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"

namespace qlix_lib::core::perf {

class PerfError {
 public:
  enum class Kind {
    BinaryNotFound,
    StartFailed,
    LoadFailed,
    QueryFailed,
    TraceNotFound,
    HttpError,
    ProtocolError,
    IoError,
    InvalidSessionId,
    AdbError,
    CaptureFailed,
    NoDeviceConnected,
    PerfettoUnavailable,
    NoRunningApp,
    DownloadFailed,
  };

  static PerfError binary_not_found() { return PerfError(Kind::BinaryNotFound, {}); }
  static PerfError start_failed(std::string m) { return PerfError(Kind::StartFailed, std::move(m)); }
  static PerfError load_failed(std::string m) { return PerfError(Kind::LoadFailed, std::move(m)); }
  static PerfError query_failed(std::string m) { return PerfError(Kind::QueryFailed, std::move(m)); }
  static PerfError trace_not_found(std::string m) { return PerfError(Kind::TraceNotFound, std::move(m)); }
  static PerfError http_error(std::string m) { return PerfError(Kind::HttpError, std::move(m)); }
  static PerfError protocol_error(std::string m) { return PerfError(Kind::ProtocolError, std::move(m)); }
  static PerfError io_error(qlix_lib::IoError io) {
    PerfError e(Kind::IoError, {});
    e.io_ = std::move(io);
    return e;
  }
  static PerfError invalid_session_id(std::string m) { return PerfError(Kind::InvalidSessionId, std::move(m)); }
  static PerfError adb_error(std::string m) { return PerfError(Kind::AdbError, std::move(m)); }
  static PerfError capture_failed(std::string m) { return PerfError(Kind::CaptureFailed, std::move(m)); }
  static PerfError no_device_connected() { return PerfError(Kind::NoDeviceConnected, {}); }
  static PerfError perfetto_unavailable(std::string m) { return PerfError(Kind::PerfettoUnavailable, std::move(m)); }
  static PerfError no_running_app() { return PerfError(Kind::NoRunningApp, {}); }
  static PerfError download_failed(std::string m) { return PerfError(Kind::DownloadFailed, std::move(m)); }

  Kind kind() const { return kind_; }
  // The text payload (empty for the kinds without one and for IoError).
  const std::string& payload() const { return payload_; }
  // The I/O error of IoError.
  const qlix_lib::IoError& io() const { return io_; }

  // The display text, e.g. "Query failed: no such table: x".
  std::string message() const;
  // IoError: its I/O error; every other kind: none.
  std::optional<Error> cause() const;
  // The kind's name, then the payload in parentheses for payload kinds.
  std::string debug() const;

 private:
  PerfError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
  qlix_lib::IoError io_;
};

template <typename T>
using PerfResult = Expected<T, PerfError>;

}  // namespace qlix_lib::core::perf
