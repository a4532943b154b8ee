/*
 * Builds the texts of a PerfError from one lookup, which gives a kind its name, its display prefix
 * and whether a payload follows. Both text methods start from that row and take the payload from
 * one of two members: io_ for IoError, payload_ for the other kinds that have one. A new kind
 * therefore needs a row here as well as its enumerator.
 */
#include "core/perf/error.h"

namespace qlix_lib::core::perf {

namespace {

struct KindInfo {
  const char* name;
  const char* prefix;  // display text before the payload (or the whole text)
  bool has_payload;
};

KindInfo info(PerfError::Kind kind) {
  using K = PerfError::Kind;
  switch (kind) {
    case K::BinaryNotFound: return {"BinaryNotFound", "Trace processor binary not found", false};
    case K::StartFailed: return {"StartFailed", "Failed to start trace processor: ", true};
    case K::LoadFailed: return {"LoadFailed", "Failed to load trace: ", true};
    case K::QueryFailed: return {"QueryFailed", "Query failed: ", true};
    case K::TraceNotFound: return {"TraceNotFound", "Trace file not found: ", true};
    case K::HttpError: return {"HttpError", "HTTP request failed: ", true};
    case K::ProtocolError: return {"ProtocolError", "Protocol error: ", true};
    case K::IoError: return {"IoError", "IO error: ", true};
    case K::InvalidSessionId: return {"InvalidSessionId", "Invalid session ID: ", true};
    case K::AdbError: return {"AdbError", "ADB error: ", true};
    case K::CaptureFailed: return {"CaptureFailed", "Capture failed: ", true};
    case K::NoDeviceConnected: return {"NoDeviceConnected", "No device connected", false};
    case K::PerfettoUnavailable: return {"PerfettoUnavailable", "Perfetto service unavailable: ", true};
    case K::NoRunningApp: return {"NoRunningApp", "No running app detected", false};
    case K::DownloadFailed: return {"DownloadFailed", "Failed to download trace processor: ", true};
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new kind has no row.
  return {"Unknown", "", false};
}

}  // namespace

std::string PerfError::message() const {
  const KindInfo i = info(kind_);
  if (!i.has_payload) return i.prefix;
  return std::string(i.prefix) + (kind_ == Kind::IoError ? io_.message() : payload_);
}

std::optional<Error> PerfError::cause() const {
  // The text comes from the I/O error itself, without the prefix that message() puts before it.
  if (kind_ == Kind::IoError) return Error(io_.message());
  return std::nullopt;
}

std::string PerfError::debug() const {
  const KindInfo i = info(kind_);
  if (!i.has_payload) return i.name;
  return std::string(i.name) + "(" + (kind_ == Kind::IoError ? io_.message() : payload_) + ")";
}

}  // namespace qlix_lib::core::perf
