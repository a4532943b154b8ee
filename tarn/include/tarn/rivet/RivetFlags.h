// The process flags the Rivet framing layer reads: which parser a new
// connection uses, the allocating parser's smallest buffer, and whether a
// request's first data field is aligned to the frame before it is written.
//
// Each flag holds its compiled default until a host (or a test) sets it;
// flags are read when a connection or parser is created, the alignment flag
// on every REQUEST_RESPONSE write. Safe to read and set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarn::rivet::flags {

class StringFlag {
 public:
  explicit StringFlag(std::string value) : value_(std::move(value)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// "strategy" (default), "allocating" or "aligned".
StringFlag& rivet_frame_parser() noexcept;
// Smallest block of the allocating parser, default 16.
std::atomic<std::int64_t>& rivet_allocating_parser_min_buffer_size() noexcept;
// Default false.
std::atomic<bool>& rivet_enable_frame_relative_alignment() noexcept;

// The client connection's SETUP: the protocol key in front of the setup
// metadata (new key F0 9F 9A 80 by default, else 00 00 00 01; none when
// skipped), and the metadata encoding when the setup metadata leaves it open.
std::atomic<bool>& rivet_client_new_protocol_key() noexcept;         // true
std::atomic<bool>& rivet_client_rivet_skip_protocol_key() noexcept;  // false
std::atomic<bool>& rivet_client_binary_rpc_metadata_encoding() noexcept;  // false
// Writes carry the end-of-record flag. Default false.
std::atomic<bool>& rivet_client_set_eor_flag() noexcept;
// The largest payload a client connection reassembles from fragments (a
// stream item or a single response), metadata and data together; a peer that
// sends more is closed with INVALID_FRAME_SIZE. Default 256 MiB.
std::atomic<std::int64_t>& rivet_client_max_reassembled_payload_size() noexcept;

}  // namespace tarn::rivet::flags
