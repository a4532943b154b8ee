// The share of its connection's bound that an item queued for a response
// stream's consumer holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarn {

// What a stream item or header push queued for the stream's consumer counts
// for against its connection's bounds on such bytes and descriptors (see the transport's
// settings): charged on the connection's loop before the item is queued,
// given back when the record that carries it is destroyed (the consumer has
// taken and handled it, or its queue was dropped), on whatever thread.
// Move-only; the moved-from one holds nothing.
class HeldStreamBytes {
 public:
  struct Account {
    std::atomic<std::size_t> held{0};
    // The descriptors the queued items carry.
    std::atomic<std::size_t> fds{0};
  };

  HeldStreamBytes() noexcept = default;
  HeldStreamBytes(std::shared_ptr<Account> account, std::size_t bytes, std::size_t fds = 0) noexcept
      : account_(std::move(account)), bytes_(bytes), fds_(fds) {}
  HeldStreamBytes(HeldStreamBytes&& other) noexcept
      : account_(std::move(other.account_)),
        bytes_(std::exchange(other.bytes_, 0)),
        fds_(std::exchange(other.fds_, 0)) {}
  HeldStreamBytes& operator=(HeldStreamBytes&& other) noexcept {
    if (this != &other) {
      reset();
      account_ = std::move(other.account_);
      bytes_ = std::exchange(other.bytes_, 0);
      fds_ = std::exchange(other.fds_, 0);
    }
    return *this;
  }
  ~HeldStreamBytes() { reset(); }

  std::size_t bytes() const noexcept { return account_ ? bytes_ : 0; }
  std::size_t fds() const noexcept { return account_ ? fds_ : 0; }
  void reset() noexcept {
    if (account_) {
      account_->held.fetch_sub(bytes_, std::memory_order_acq_rel);
      account_->fds.fetch_sub(fds_, std::memory_order_acq_rel);
    }
    account_.reset();
    bytes_ = 0;
    fds_ = 0;
  }

 private:
  std::shared_ptr<Account> account_;
  std::size_t bytes_ = 0;
  std::size_t fds_ = 0;
};

}  // namespace tarn
