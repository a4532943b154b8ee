// Drives a queue, its appenders and cursors with a stream of operations and
// checks every result against a std::string holding the same bytes. Shared
// by the random-sequence test and the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "drosk/io/Cursor.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/IoChunkQueue.h"

namespace drosk::testing {

// The operations' parameters come from `next()`; a mismatch throws
// std::logic_error naming the operation.
class BufferModel {
 public:
  template <class Next>
  void step(Next&& next) {
    const unsigned op = next() % 14;
    const std::size_t n = next() % 5000;
    switch (op) {
      case 0: {  // raw bytes
        const std::string s = bytes(n);
        q_.append(s.data(), s.size());
        model_ += s;
        break;
      }
      case 1: {  // an owned chain, packed or not, tail reuse or not
        auto chain = chainOf(n, next() % 4);
        std::string s = text(*chain);
        q_.append(std::move(chain), next() & 1, next() & 1);
        model_ += s;
        break;
      }
      case 2: {  // a chain by reference: the caller's chain must stay as it was
        auto chain = chainOf(n, next() % 3);
        const std::string s = text(*chain);
        q_.append(*chain, next() & 1, next() & 1);
        check(text(*chain) == s, "append(const IoChunk&) changed its argument");
        model_ += s;
        break;
      }
      case 3: {  // a chain by value
        IoChunk value(IoChunk::COPY_BUFFER, bytes(n % 300).data(), n % 300);
        if (next() & 1) value.appendToChain(IoChunk::copyBuffer(bytes(n % 70)));
        const std::string s = text(value);
        q_.append(std::move(value), next() & 1, next() & 1);
        model_ += s;
        break;
      }
      case 4: {  // caller memory
        wrapped_.push_back(bytes(n));
        const std::string& s = wrapped_.back();
        q_.wrapBuffer(s.data(), s.size(), 1 + next() % 1000);
        model_ += s;
        break;
      }
      case 5: {  // writing through the published range
        auto [p, room] = q_.preallocate(1 + n % 100, 1 + next() % 3000, 1 + next() % 600);
        const std::size_t k = next() % (room + 1);
        const std::string s = bytes(k);
        if (k) std::memcpy(p, s.data(), k);
        q_.markWritten(k);
        model_ += s;
        break;
      }
      case 6: {  // an appender, sometimes a second one taking turns
        io::QueueAppender& a = (next() & 1) ? a1_ : a2_;
        const std::string s = bytes(n);
        a.push(s.data(), s.size());
        model_ += s;
        break;
      }
      case 7: {  // split from the front
        const bool exact = next() & 1;
        if (exact && n > model_.size()) {
          expectThrow<std::underflow_error>([&] { q_.split(n, true); }, "split past the end");
          model_.clear();
          break;
        }
        auto part = q_.split(n, exact);
        const std::size_t k = std::min(n, model_.size());
        check(text(*part) == model_.substr(0, k), "split bytes");
        model_.erase(0, k);
        break;
      }
      case 8: {  // trims
        const std::size_t k = n % 700;
        if (next() & 1) {
          check(q_.trimStartAtMost(k) == std::min(k, model_.size()), "trimStartAtMost count");
          model_.erase(0, std::min(k, model_.size()));
        } else {
          check(q_.trimEndAtMost(k) == std::min(k, model_.size()), "trimEndAtMost count");
          model_.resize(model_.size() - std::min(k, model_.size()));
        }
        break;
      }
      case 9: {  // pop the first element
        auto first = q_.pop_front();
        const std::string s = first ? text(*first) : std::string();
        check(model_.compare(0, s.size(), s) == 0, "pop_front bytes");
        model_.erase(0, s.size());
        break;
      }
      case 10: {  // gather
        const std::size_t k = n % 3000;
        if (k > model_.size()) break;
        const std::uint8_t* p = q_.gather(k);
        if (k) check(p && q_.front()->length() >= k && std::memcmp(p, model_.data(), k) == 0, "gather");
        break;
      }
      case 11: {  // read the whole queue back through a cursor and a bounded one
        const IoChunk* front = q_.front();
        if (!front) {
          check(model_.empty(), "empty queue with bytes in the model");
          break;
        }
        std::string all(model_.size(), '\0');
        io::Cursor c(front);
        check(c.totalLength() == model_.size(), "cursor totalLength");
        check(c.pullAtMost(all.data(), all.size() + 1) == model_.size(), "cursor pullAtMost count");
        check(all == model_, "cursor bytes");
        const std::size_t bound = n % (model_.size() + 1);
        io::Cursor b(front, bound);
        IoChunk clone;
        check(b.cloneAtMost(clone, SIZE_MAX) == bound, "bounded clone count");
        check(text(clone) == model_.substr(0, bound), "bounded clone bytes");
        break;
      }
      case 12: {  // move everything out and back in
        auto chain = q_.move();
        check((chain ? text(*chain) : std::string()) == model_, "move bytes");
        q_.append(std::move(chain), next() & 1);
        break;
      }
      case 13:
        if (next() % 8 == 0) {
          q_.clearAndTryReuseLargestBuffer();
          model_.clear();
        } else {
          q_.clearWritableRangeCache();
        }
        break;
    }
    std::string seen;
    q_.appendToString(seen);
    check(seen == model_, "queue bytes after an operation");
    check(q_.cachedChainLength() == model_.size(), "cached length");
  }

  const std::string& model() const { return model_; }

 private:
  static std::string text(const IoChunk& c) { return c.to<std::string>(); }
  static void check(bool ok, const char* what) {
    if (!ok) throw std::logic_error(what);
  }
  template <class E, class F>
  static void expectThrow(F&& f, const char* what) {
    try {
      f();
    } catch (const E&) {
      return;
    }
    throw std::logic_error(what);
  }
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char('a' + (counter_++ % 23));
    return s;
  }
  // A chain of up to `pieces` + 1 elements, some empty, with spare room.
  std::unique_ptr<IoChunk> chainOf(std::size_t n, unsigned pieces) {
    auto head = IoChunk::copyBuffer(bytes(n), counter_ % 16, counter_ % 40);
    for (unsigned i = 0; i < pieces; ++i) head->appendToChain(IoChunk::copyBuffer(bytes((n * (i + 3)) % 97)));
    return head;
  }

  IoChunkQueue q_{IoChunkQueue::cacheChainLength()};
  io::QueueAppender a1_{&q_, 64, 4096};
  io::QueueAppender a2_{&q_, 1000, 1000};
  std::deque<std::string> wrapped_;
  std::string model_;
  unsigned counter_ = 0;
};

}  // namespace drosk::testing
