/*
 * Does the receiving side's work on payload data: cuts off the metadata, uncompresses, and
 * verifies checksums. A caller can limit the uncompressed size by keeping an
 * UncompressedBoundScope alive; uncompressPayloadData finds it through a thread-local pointer, so
 * both must be on the same thread. The salt is fed in just as the sending code does it, because
 * the sums match only then. Hooks report the outcome of a check, and the log helpers describe
 * failures.
 */
#include "tarn/rivet/payload/PayloadUnpack.h"

#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <typeinfo>
#include <string>
#include <utility>

#include "drosk/compression/CodecFactory.h"
#include "drosk/hash/Checksum.h"
#include "drosk/Demangle.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/ClientExceptions.h"

namespace tarn::rivet {

namespace {
// Being noreturn, it lets codecOf and the catch blocks end without a return value.
[[noreturn]] void decompressionFailure(const std::string& why) {
  throw RpcAppError(RpcAppError::INVALID_TRANSFORM, "decompression failure: " + why);
}

// The less and more variants go to their family's one codec, as no level is chosen for
// uncompressing. An algorithm outside the two families throws INVALID_TRANSFORM.
drosk::compression::CodecType codecOf(CompressionAlgorithm algorithm) {
  switch (algorithm) {
    case CompressionAlgorithm::ZLIB:
    case CompressionAlgorithm::ZLIB_LESS:
    case CompressionAlgorithm::ZLIB_MORE: return drosk::compression::CodecType::Zlib;
    case CompressionAlgorithm::BRISK:
    case CompressionAlgorithm::BRISK_LESS:
    case CompressionAlgorithm::BRISK_MORE: return drosk::compression::CodecType::Brisk;
    default: decompressionFailure("unsupported compression algorithm " + std::to_string(int(algorithm)));
  }
}
}  // namespace

// NONE and CUSTOM hand the data back as it came, null included.
std::unique_ptr<drosk::IoChunk> uncompressPayloadData(std::unique_ptr<drosk::IoChunk> data,
                                                      CompressionAlgorithm algorithm) {
  if (algorithm == CompressionAlgorithm::NONE || algorithm == CompressionAlgorithm::CUSTOM) return data;
  // Stays outside the try, or the general handler below would put the failure prefix in front of
  // the message twice.
  const auto type = codecOf(algorithm);
  const UncompressedBoundScope* bound = UncompressedBoundScope::current();
  bool bounded = false;
  try {
    // The codec keeps its default uncompressed limit (a small frame cannot
    // expand past it) unless the caller's room is smaller.
    auto codec = drosk::compression::getCodec(type);
    // The smaller limit wins: with a codec limit of 100, a bound of 60 is set and a bound of 200
    // is ignored. The flag records whose limit a later error is about.
    if (bound && bound->limit() < codec->uncompressedLimit()) {
      codec->setUncompressedLimit(bound->limit());
      bounded = true;
    }
    return codec->uncompress(data.get());
  } catch (const drosk::compression::UncompressedLimitError& e) {
    if (!bounded) decompressionFailure(e.what());
    // The caller's own bound was hit, so the scope is told and its text replaces the codec's.
    bound->trip();
    decompressionFailure(bound->why());
  } catch (const std::exception& e) {
    decompressionFailure(e.what());
  }
}

namespace {
// The innermost live scope of this thread, or null.
thread_local const UncompressedBoundScope* currentBound = nullptr;
}  // namespace

// Scopes nest like a stack: each keeps the one before it and the destructor puts it back, so they
// must end in reverse order on the thread that made them. Only the innermost limit is applied,
// even if an outer one is smaller.
UncompressedBoundScope::UncompressedBoundScope(std::uint64_t limit, drosk::FunctionRef<std::string()> why) noexcept
    : limit_(limit), why_(why), outer_(currentBound) {
  currentBound = this;
}

UncompressedBoundScope::~UncompressedBoundScope() { currentBound = outer_; }

const UncompressedBoundScope* UncompressedBoundScope::current() noexcept { return currentBound; }

// Drops whole buffers while the metadata reaches beyond them, then trims the rest. With buffers of
// 10 and 20 bytes and n = 15, the first is dropped and 5 bytes are cut from the second, leaving
// 15. The chain must not be null; an n beyond the total leaves one empty buffer.
std::unique_ptr<drosk::IoChunk> cutMetadata(std::unique_ptr<drosk::IoChunk> chain, std::size_t n) {
  while (n > 0 && chain->length() < n && chain->isChained()) {
    n -= chain->length();
    auto rest = chain->pop();
    chain = std::move(rest);
  }
  chain->trimStart(std::min(n, chain->length()));
  return chain;
}

std::int64_t computeChecksum(const drosk::IoChunk& data, ChecksumAlgorithm algorithm, std::int64_t salt) {
  switch (algorithm) {
    case ChecksumAlgorithm::CRC32: {
      // The register continues from the salt's low 32 bits; data without
      // bytes leaves the whole salt, as the sender's stamp does.
      std::uint64_t crc = std::uint64_t(salt);
      for (auto range : data) {
        // Empty ranges are skipped because the call is given only the low 32 bits: the salt
        // 0x100000002 would lose its high half although nothing was summed.
        if (!range.empty()) crc = drosk::crc32c(range.data(), range.size(), std::uint32_t(crc));
      }
      return std::int64_t(crc);
    }
    case ChecksumAlgorithm::XXH3_64: {
      thread_local XXH3_state_t* state = XXH3_createState();
      // The thread's next call reuses the state, so this reset is what separates one sum from
      // another, also after a throw.
      if (!state || XXH3_64bits_reset_withSeed(state, XXH64_hash_t(salt)) == XXH_ERROR) {
        throw std::runtime_error("XXH64_reset failed");
      }
      for (auto range : data) {
        if (XXH3_64bits_update(state, range.data(), range.size()) == XXH_ERROR) {
          throw std::runtime_error("XXH64_digest failed");
        }
      }
      return std::int64_t(XXH3_64bits_digest(state));
    }
    // NONE ends here too, so callers filter it out first, as validateChecksum does.
    default:
      DROSK_LOG(ERR) << "validateChecksum|Unsupported checksum algorithm";
      throw RpcAppError(RpcAppError::CHECKSUM_MISMATCH, "Unsupported checksum algorithm");
  }
}

// An absent checksum counts as valid. At most one hook runs for each call, and an unsupported
// algorithm throws before match or mismatch is reported.
bool validateChecksum(const drosk::IoChunk& data, const Checksum* checksum, ChecksumHooks& hooks) {
  if (!checksum || checksum->get_algorithm() == ChecksumAlgorithm::NONE) {
    if (hooks.absent) hooks.absent();
    return true;
  }
  if (computeChecksum(data, checksum->get_algorithm(), checksum->get_salt()) == checksum->get_checksum()) {
    if (hooks.match) hooks.match();
    return true;
  }
  if (hooks.mismatch) hooks.mismatch();
  return false;
}

void validateInvalidChecksum(const Checksum& checksum) {
  if (checksum.get_checksum() != 0) return;
  // Half the minimum lets the first call through and keeps the subtraction below from overflowing:
  // 5000 + 2^62 still fits in a signed 64-bit number.
  static std::atomic<std::int64_t> lastLogMs{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastLogMs.load(std::memory_order_relaxed);
  // Allows at most one line a second: of the threads that read the same last time, only the one
  // whose exchange succeeds logs.
  if (now - last < 1000 || !lastLogMs.compare_exchange_strong(last, now)) return;
  DROSK_LOG(ERR) << "Received a request to checksum the payload but received a checksumt that is zero. "
                 << "Please make sure that the ChecksumPayloadSerializerStrategy is enabled on both the client and "
                    "server.";
}

// Rethrows the stored exception to reach its dynamic type and text, so e must not be null. The
// exception is caught again here, and what follows from the failure is left to the caller.
void logChecksumUnpackFailure(const std::exception_ptr& e, std::size_t metadataSize, std::size_t dataSize) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    DROSK_LOG(ERR) << "ChecksumPayloadSerializer: Exception during unpack/validation. Exception type: "
                   << drosk::demangle(typeid(ex).name()) << ", Message: " << ex.what()
                   << ", Payload metadata size: " << metadataSize << ", Payload data size: " << dataSize;
  } catch (...) {
    DROSK_LOG(ERR) << "ChecksumPayloadSerializer: Unknown exception during unpack/validation. Payload metadata size: "
                   << metadataSize << ", Payload data size: " << dataSize;
  }
}

}  // namespace tarn::rivet
