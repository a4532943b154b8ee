// The two abstractions every device service runs on: a byte stream (one
// opened service) and a transport that opens services on one device.
//
// Two transports exist: through the host's ADB server (`ServerTransport`,
// server.h) and a direct connection over TCP or USB (`DirectConnection`,
// direct.h). `Device` (device.h) runs shell, sync and the other services on
// either.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adb/protocol/error.h"
#include "adb/protocol/wire.h"

namespace qlix_lib::adb::protocol {

// One open service. Not thread-safe. Closing (or destroying) it ends the
// service on the device.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes as they arrive; 0 once the device ended the stream.
  // A connection that breaks instead is an `Io` error, where the transport
  // can tell the two apart (a server-routed stream sees both as an end).
  [[nodiscard]] virtual Result<size_t> read(char* data, size_t size, const Deadline& deadline) = 0;
  [[nodiscard]] virtual Result<void> write(std::string_view data, const Deadline& deadline) = 0;
  // True when `read` would return without waiting.
  virtual bool readable_now() = 0;
  // True when a `write` of at most the smallest payload (4096 bytes) would
  // not wait for the device.
  virtual bool writable_now() = 0;
  virtual void close() = 0;
};

// Opens services on one device.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens `service` ("shell,v2,raw:id", "sync:", "reboot:"). A device that
  // refuses it is `Failed`; device selection errors (not found, several,
  // unauthorized, offline) come with their own kinds.
  [[nodiscard]] virtual Result<std::unique_ptr<ByteStream>> open(std::string_view service,
                                                                 const Deadline& deadline) = 0;
  // The device's feature list.
  [[nodiscard]] virtual Result<FeatureSet> features(const Deadline& deadline) = 0;
  // For messages: "device 'R3CN' via the ADB server at 127.0.0.1:5037".
  virtual std::string describe() const = 0;
};

}  // namespace qlix_lib::adb::protocol
