// The packing strategy that stamps each payload's data with a salted
// checksum (CRC-32C or XXH3-64, as the metadata's checksum field asks) and
// checks received data against the checksum it carries. The data is stamped
// before compression, and compressed data is not checked on receipt.
//
// The four hooks report outcomes on the thread that packs or unpacks; they
// may be empty. A strategy is not changed once built, so one serves any
// number of threads at once.
#pragma once

#include <optional>
#include <utility>

#include <tarn/rivet/payload/DefaultPayloadSerializerStrategy.h>

namespace tarn::rivet {

using ChecksumPayloadSerializerStrategyOptions = ChecksumHooks;

// A fresh salted checksum of the data for the algorithm the field asks for;
// nothing when the field is absent or asks for NONE. RpcAppError
// CHECKSUM_MISMATCH "Unsupported checksum algorithm" for an algorithm this
// client does not know.
std::optional<Checksum> calculatePayloadChecksum(const drosk::IoChunk& data, const Checksum* field);

template <class Base>
class ChecksumPayloadSerializerStrategy : public Base {
 public:
  explicit ChecksumPayloadSerializerStrategy(ChecksumPayloadSerializerStrategyOptions options = {})
      : options_(std::make_shared<ChecksumPayloadSerializerStrategyOptions>(std::move(options))) {}

  std::optional<Checksum> calculateChecksum(const drosk::IoChunk& data, const Checksum* field) const {
    auto checksum = calculatePayloadChecksum(data, field);
    if (checksum && options_->computed) options_->computed();
    return checksum;
  }

  bool validateChecksum(const drosk::IoChunk& data, const Checksum* field) const {
    return rivet::validateChecksum(data, field, *options_);
  }

  template <class Metadata>
  Payload packWithFds(Metadata* metadata, std::unique_ptr<drosk::IoChunk> data, drosk::FdBundle fds, bool useBinary,
                      drosk::IoTransport* transport, BufferAllocator* allocate) const {
    if (data) {
      if (auto checksum = calculateChecksum(*data, metadata->get_checksum())) metadata->checksum_ref() = *checksum;
    }
    return Base::packWithFds(metadata, std::move(data), std::move(fds), useBinary, transport, allocate);
  }

  template <class T>
  drosk::Try<T> unpack(Payload&& payload, bool useBinary) const noexcept {
    auto unpacked = tryUnpackPayloadWithChecksum<ReceivedMetadataOf<T>>(std::move(payload), useBinary, *options_);
    if (unpacked.hasException()) return drosk::Try<T>(std::move(unpacked).exception());
    return drosk::Try<T>(makeReceivedPayload<T>(std::move(unpacked).value()));
  }

 private:
  // Shared so that copies of the strategy run the same hooks.
  std::shared_ptr<ChecksumPayloadSerializerStrategyOptions> options_;
};

}  // namespace tarn::rivet
