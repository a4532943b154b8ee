// The type registry: a serializer per full type descriptor and protocol,
// and the loading of Any data back into Any values.
//
// The process-wide registry is filled while the library loads and only read
// afterwards, without locks.
#pragma once

#include <forward_list>
#include <memory>
#include <drosk/container/Chunked.h>

#include <tarn/op/Serializer.h>
#include <tarn/type/AnyRep.h>

namespace tarn::type {

class TypeRegistry {
 public:
  class TypeEntry {
   public:
    // Throws std::out_of_range "Protocol not registered <name>.".
    const op::Serializer& getSerializer(const Protocol& protocol) const;
    std::size_t size() const noexcept { return serializers_.size(); }
    // The protocols with a serializer, in no particular order.
    template <class F>
    void forEachProtocol(F f) const {
      for (const auto& [p, s] : serializers_) f(p);
    }

   private:
    friend class TypeRegistry;
    // Keyed by hash and equality of the protocol: its order would merge
    // distinct protocols (every `id` protocol orders like the empty one).
    drosk::ChunkedFastMap<Protocol, const op::Serializer*> serializers_;
  };

  // Adds `serializer` for `type` and the serializer's protocol; false when
  // that pair already has one (the first stays). Throws std::runtime_error
  // for a type that is not full.
  bool registerSerializer(const op::Serializer& serializer, const Type& type);
  // The registry keeps `serializer` alive for as long as it exists.
  void takeOwnership(std::unique_ptr<op::Serializer> serializer);

  // Throws std::out_of_range "Not Implemented" for a type that is not full,
  // and the not-registered text for an unknown one.
  const TypeEntry& getEntry(const Type& type) const;

  AnyValue load(const AnyData& data) const;

  std::size_t size() const noexcept { return entries_.size(); }
  template <class F>
  void forEachEntry(F f) const {
    for (const auto& [t, e] : entries_) f(t, e);
  }

 private:
  // Entries are only added while the process loads and never erased, but
  // callers keep references to them: node storage keeps them in place.
  drosk::ChunkedNodeMap<Type, TypeEntry> entries_;
  std::forward_list<std::unique_ptr<op::Serializer>> owned_;
};

namespace detail {
// The process-wide registry of generated and standard types.
TypeRegistry& getGeneratedTypeRegistry();
}  // namespace detail

}  // namespace tarn::type
