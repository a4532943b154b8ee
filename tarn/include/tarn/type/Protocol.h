// type::Protocol: the protocol a serializer reads and writes, or Any data
// was written in. It holds one ProtocolUnion; the empty union is no protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <tarn/idl/ProtocolRep.h>
#include <tarn/op/Hash.h>

namespace tarn::type {

class Protocol {
 public:
  Protocol() noexcept = default;
  // Custom gives the empty protocol; any other value the standard one.
  explicit Protocol(StandardProtocol p) {
    if (p != StandardProtocol::Custom) data_.set_standard(p);
  }
  explicit Protocol(ProtocolUnion data) noexcept : data_(std::move(data)) {}

  // One process-wide instance per standard protocol, never destroyed.
  template <StandardProtocol P>
  static const Protocol& get() {
    (void)kMadeAtLoad<P>;
    static const Protocol* const kInstance = new Protocol(P);
    return *kInstance;
  }
  // Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
  template <StandardProtocol P>
  static inline const bool kMadeAtLoad = (get<P>(), true);

  const ProtocolUnion& toRecord() const noexcept { return data_; }
  ProtocolUnion& toRecord() noexcept { return data_; }
  bool empty() const noexcept { return data_.__tarngen_is_empty(); }

  // A non-empty custom name, else the enumerator name of the standard value
  // (0 for everything that is not `standard`), else empty.
  std::string_view name() const noexcept {
    if (data_.getType() == ProtocolUnion::Type::custom && !data_.get_custom().empty()) return data_.get_custom();
    const std::int32_t n =
        data_.getType() == ProtocolUnion::Type::standard ? std::int32_t(data_.get_standard()) : 0;
    return standardProtocolName(n);
  }

  friend bool operator==(const Protocol& a, const Protocol& b) { return a.data_ == b.data_; }
  // By the standard value (0 when not standard), then the custom name (empty
  // when not custom). Every `id` and `compressed` protocol orders like the
  // empty one, so this is not a key order: distinct protocols can be
  // equivalent under it. Keyed containers of protocols hash them instead.
  friend bool operator<(const Protocol& a, const Protocol& b) noexcept {
    const auto sa = a.standardOr0(), sb = b.standardOr0();
    if (sa != sb) return sa < sb;
    return op::detail::compareBytes(a.customOrEmpty(), b.customOrEmpty()) < 0;
  }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    return data_.write(out);
  }
  template <class Reader>
  void readUncounted(Reader& in) {
    data_.readUncounted(in);
  }

 private:
  std::int32_t standardOr0() const noexcept {
    return data_.getType() == ProtocolUnion::Type::standard ? std::int32_t(data_.get_standard()) : 0;
  }
  std::string_view customOrEmpty() const noexcept {
    return data_.getType() == ProtocolUnion::Type::custom ? std::string_view(data_.get_custom()) : std::string_view();
  }

  ProtocolUnion data_;
};

// The process-wide empty protocol.
extern const Protocol kNoProtocol;

}  // namespace tarn::type

template <>
struct std::hash<tarn::type::Protocol> {
  std::size_t operator()(const tarn::type::Protocol& p) const {
    using tarn::op::pairMix64;
    const auto& u = p.toRecord();
    // A standard protocol is one field element folded alone: the same word
    // the accumulator produces, without building one (registry lookups).
    if (u.getType() == tarn::type::ProtocolUnion::Type::standard)
      return pairMix64(pairMix64(std::uint64_t(std::int64_t(std::int32_t(u.get_standard()))), pairMix64(1, 0)), 0);
    return tarn::op::deterministicHash(u);
  }
};
