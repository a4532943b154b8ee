// Deterministic 64-bit hashing of generated values: the same on every run
// and machine, and independent of the order in which a structure's fields
// are presented.
//
// A value is hashed by its own generated writer running over HashProtocol,
// which turns the writer's calls into accumulator operations: a structure
// is an unordered group (its field elements are sorted before they are
// folded), a field an ordered group holding the field id and its value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <drosk/Range.h>

#include <tarn/detail/PairMix64.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::op {

// The asymmetric two-word mix; pairMix64(0, 0) is 0.
using tarn::detail::pairMix64;

class StdHasher {
 public:
  std::uint64_t getResult() const noexcept { return word_; }
  void combine(std::uint64_t v) noexcept { word_ = pairMix64(v, word_); }
  void combine(std::int8_t v) noexcept { combine(std::uint64_t(std::int64_t(v))); }
  void combine(std::int16_t v) noexcept { combine(std::uint64_t(std::int64_t(v))); }
  void combine(std::int32_t v) noexcept { combine(std::uint64_t(std::int64_t(v))); }
  void combine(std::int64_t v) noexcept { combine(std::uint64_t(v)); }
  // The byte fold: the running value is the upper operand here.
  void combine(drosk::Range<const unsigned char*> bytes) noexcept { combine(fold(bytes)); }
  void combine(const StdHasher& other) noexcept { combine(other.word_); }
  static std::uint64_t fold(drosk::Range<const unsigned char*> bytes) noexcept {
    std::uint64_t r = 0;
    for (unsigned char c : bytes) r = pairMix64(r, c);
    return r;
  }
  // A hasher holding `word`: a finished group's hash entering its parent.
  static StdHasher fromWord(std::uint64_t word) noexcept {
    StdHasher h;
    h.word_ = word;
    return h;
  }
  friend bool operator<(const StdHasher& a, const StdHasher& b) noexcept { return a.word_ < b.word_; }

 private:
  std::uint64_t word_ = 0;
};

template <class Hasher>
class DeterministicAccumulator {
 public:
  using Generator = Hasher (*)();
  explicit DeterministicAccumulator(Generator generator) : generator_(generator), result_(generator()) {}

  const Hasher& getResult() const noexcept { return result_; }
  bool idle() const noexcept { return contexts_.empty(); }

  void beginOrdered() {
    if (contexts_.empty()) contexts_.push_back(Context{});
    Context& top = contexts_.back();
    if (top.orderedDepth == 0) top.hashers.push_back(generator_());
    ++top.orderedDepth;
  }
  void endOrdered() {
    if (contexts_.empty()) throw std::logic_error("empty hash context");
    Context& top = contexts_.back();
    if (top.orderedDepth == 0) throw std::logic_error("ordering context mistmatch");
    if (--top.orderedDepth == 0 && !top.unordered) exitContext(top.hashers.back().getResult());
  }
  void beginUnordered() { contexts_.push_back(Context{{}, 0, true}); }
  void endUnordered() {
    if (contexts_.empty()) throw std::logic_error("empty hash context");
    Context& top = contexts_.back();
    if (top.orderedDepth != 0) throw std::logic_error("ordering context mistmatch");
    std::vector<std::uint64_t> words;
    words.reserve(top.hashers.size());
    for (const auto& h : top.hashers) words.push_back(h.getResult());
    std::sort(words.begin(), words.end());
    std::uint64_t h = 0;
    for (std::uint64_t w : words) h = pairMix64(w, h);
    exitContext(h);
  }

  template <class V>
  void combine(const V& value) {
    if (contexts_.empty()) {
      result_ = generator_();
      result_.combine(value);
      return;
    }
    Context& top = contexts_.back();
    if (top.orderedDepth == 0) top.hashers.push_back(generator_());
    top.hashers.back().combine(value);
  }

 private:
  struct Context {
    std::vector<Hasher> hashers;
    std::uint64_t orderedDepth = 0;
    bool unordered = false;
  };

  void exitContext(std::uint64_t h) {
    contexts_.pop_back();
    if (contexts_.empty()) {
      result_ = Hasher::fromWord(h);
      return;
    }
    Context& top = contexts_.back();
    if (top.orderedDepth > 0) {
      top.hashers.back().combine(h);
    } else {
      top.hashers.push_back(Hasher::fromWord(h));
    }
  }
  Generator generator_;
  std::vector<Context> contexts_;
  Hasher result_;
};

template <class Hasher>
DeterministicAccumulator<Hasher> makeDeterministicAccumulator() {
  return DeterministicAccumulator<Hasher>([] { return Hasher(); });
}

namespace detail {

template <class Acc>
std::uint32_t combineBuf(Acc& acc, drosk::Range<const unsigned char*> bytes, std::size_t size) {
  if (size > 0xffffffffull) protocol::RpcProtocolError::throwExceededSizeLimit(size, 0xffffffffull);
  acc.beginOrdered();
  acc.combine(std::int32_t(std::uint32_t(size)));
  acc.combine(bytes);
  acc.endOrdered();
  return 0;
}

// A writer with no output: generated writers running over it feed an
// accumulator. Every operation reports 0 bytes.
template <class Acc>
class HashProtocol {
 public:
  explicit HashProtocol(Acc& acc) noexcept : acc_(acc) {}

  std::uint32_t writeStructBegin(const char*) {
    acc_.beginUnordered();
    return 0;
  }
  std::uint32_t writeStructEnd() {
    acc_.endUnordered();
    return 0;
  }
  std::uint32_t writeFieldBegin(const char*, protocol::FieldTypeCode, std::int16_t id) {
    acc_.beginOrdered();
    acc_.combine(id);
    return 0;
  }
  std::uint32_t writeFieldEnd() {
    acc_.endOrdered();
    return 0;
  }
  std::uint32_t writeFieldStop() noexcept { return 0; }
  std::uint32_t writeByte(std::int8_t v) {
    acc_.combine(v);
    return 0;
  }
  std::uint32_t writeI32(std::int32_t v) {
    acc_.combine(v);
    return 0;
  }
  std::uint32_t writeI64(std::int64_t v) {
    acc_.combine(v);
    return 0;
  }
  std::uint32_t writeString(std::string_view s) { return writeBinary(s); }
  std::uint32_t writeBinary(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return combineBuf(acc_, drosk::Range<const unsigned char*>(p, p + s.size()), s.size());
  }

 private:
  Acc& acc_;
};

}  // namespace detail

// The deterministic hash of a value with a generated write(Writer&).
template <class T>
std::uint64_t deterministicHash(const T& value) {
  auto acc = makeDeterministicAccumulator<StdHasher>();
  detail::HashProtocol<decltype(acc)> proto(acc);
  value.write(proto);
  if (!acc.idle()) throw std::logic_error("empty hash result");
  return acc.getResult().getResult();
}

}  // namespace tarn::op
