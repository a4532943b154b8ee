// Compressors that a client and a server agree on at connection set-up,
// known by name: a factory makes the connection's compressor from the
// set-up request it sent and the server's answer. The registry holds at
// most one factory; while none is registered, every name the server offers
// is unknown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <drosk/io/IoChunk.h>
#include <drosk/synchronization/ForkAwareSharedPtrSlot.h>

#include <tarn/rpc_metadata/RpcMetadata.h>

namespace tarn::rivet {

// Compresses and uncompresses whole chains; either may throw. Called from
// whichever thread packs or unpacks.
class CustomCompressor {
 public:
  virtual ~CustomCompressor() = default;
  virtual std::unique_ptr<drosk::IoChunk> compressBuffer(std::unique_ptr<drosk::IoChunk> data) = 0;
  virtual std::unique_ptr<drosk::IoChunk> uncompressBuffer(std::unique_ptr<drosk::IoChunk> data) = 0;
};

class CustomCompressorFactory {
 public:
  virtual ~CustomCompressorFactory() = default;
  // The connection's compressor, or null when the factory refuses; may
  // throw.
  virtual std::shared_ptr<CustomCompressor> make(const CustomCompressionSetupRequest& request,
                                                 const CustomCompressionSetupResponse& response) = 0;
};

class CustomCompressorRegistry {
 public:
  // The factory registered under exactly this name, or null. Any thread.
  static std::shared_ptr<CustomCompressorFactory> get(std::string_view name);
  // Registers the factory under the name, in place of the one registered
  // before (a null factory empties the registry). Connections that already
  // made their compressor keep it. Any thread.
  static void registerFactory(std::string name, std::shared_ptr<CustomCompressorFactory> factory);

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<CustomCompressorFactory> factory;
  };
  static drosk::ForkAwareSharedPtrSlot<const Entry>& slot();
};

}  // namespace tarn::rivet
