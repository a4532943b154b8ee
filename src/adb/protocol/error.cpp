#include "adb/protocol/error.h"

#include <algorithm>

#include "utils/runtime.h"

namespace qlix_lib::adb::protocol {

const char* kind_name(ProtocolError::Kind kind) {
  using K = ProtocolError::Kind;
  switch (kind) {
    case K::ServerUnavailable: return "ServerUnavailable";
    case K::ServerStartFailed: return "ServerStartFailed";
    case K::Io: return "Io";
    case K::TimedOut: return "TimedOut";
    case K::Stopped: return "Stopped";
    case K::Protocol: return "Protocol";
    case K::Failed: return "Failed";
    case K::DeviceNotFound: return "DeviceNotFound";
    case K::NoDevice: return "NoDevice";
    case K::MultipleDevices: return "MultipleDevices";
    case K::Unauthorized: return "Unauthorized";
    case K::Offline: return "Offline";
    case K::Interrupted: return "Interrupted";
    case K::LocalIo: return "LocalIo";
    case K::UsbUnavailable: return "UsbUnavailable";
    case K::Usb: return "Usb";
    case K::Key: return "Key";
    case K::InvalidArgument: return "InvalidArgument";
    case K::OutputTooLarge: return "OutputTooLarge";
  }
  return "Unknown";
}

namespace {

std::string with_detail(const char* phrase, const std::string& detail) {
  std::string out = phrase;
  if (!detail.empty()) out += ": " + detail;
  return out;
}

}  // namespace

std::string ProtocolError::message() const {
  using K = Kind;
  std::string out;
  switch (kind_) {
    case K::ServerUnavailable: out = "cannot reach the ADB server at " + detail_; break;
    case K::ServerStartFailed: out = "cannot start the ADB server: " + detail_; break;
    case K::TimedOut: out = detail_ + " timed out"; break;
    case K::Stopped: out = detail_ + " was cancelled"; break;
    case K::Protocol: out = "protocol error: " + detail_; break;
    case K::DeviceNotFound: out = with_detail("device not found", detail_); break;
    case K::NoDevice: out = detail_.empty() ? "no devices/emulators found" : detail_; break;
    case K::MultipleDevices: out = with_detail("more than one device/emulator", detail_); break;
    case K::Unauthorized: out = with_detail("device unauthorized", detail_); break;
    case K::Offline: out = with_detail("device offline", detail_); break;
    case K::UsbUnavailable: out = with_detail("USB subsystem unavailable", detail_); break;
    case K::Usb: out = "USB error: " + detail_; break;
    case K::Key: out = "ADB key error: " + detail_; break;
    case K::Failed: out = detail_.empty() ? "the request was refused" : detail_; break;
    case K::Io:
    case K::Interrupted:
    case K::LocalIo:
    case K::InvalidArgument:
    case K::OutputTooLarge: out = detail_; break;
  }
  if (io_) out += ": " + io_->message();
  return out;
}

Deadline::Deadline(const CallOptions& options) : stop_(options.stop), until_interrupted_(options.until_interrupted) {
  if (options.timeout) at_ = Clock::now() + *options.timeout;
}

Deadline Deadline::capped(std::chrono::milliseconds limit) const {
  Clock::time_point at = Clock::now() + limit;
  if (at_ && *at_ < at) at = *at_;
  return Deadline(stop_, at, until_interrupted_);
}

bool Deadline::stop_requested() const { return stop_.stop_requested() || (until_interrupted_ && utils::interrupted()); }

int Deadline::slice_ms(int slice) const {
  if (!at_) return slice;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, slice));
}

CallOptions Deadline::as_call() const {
  CallOptions call;
  call.stop = stop_;
  call.until_interrupted = until_interrupted_;
  if (at_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now());
    call.timeout = std::max(left, std::chrono::milliseconds(0));
  }
  return call;
}

std::optional<ProtocolError> Deadline::check(const std::string& what) const {
  if (stop_requested()) return ProtocolError(ProtocolError::Kind::Stopped, what);
  if (expired()) return ProtocolError(ProtocolError::Kind::TimedOut, what);
  return std::nullopt;
}

}  // namespace qlix_lib::adb::protocol
