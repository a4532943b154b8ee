#include <tarn/type/TypeRegistry.h>

#include <stdexcept>

#include <fmt/format.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::type {

const op::Serializer& TypeRegistry::TypeEntry::getSerializer(const Protocol& protocol) const {
  auto it = serializers_.find(protocol);
  if (it == serializers_.end()) throw std::out_of_range(fmt::format("Protocol not registered {}.", protocol.name()));
  return *it->second;
}

bool TypeRegistry::registerSerializer(const op::Serializer& serializer, const Type& type) {
  if (!type.isFull()) throw std::runtime_error("Only types named by full URIs can be registered.");
  TypeEntry& entry = entries_[type];
  return entry.serializers_.try_emplace(serializer.getProtocol(), &serializer).second;
}

void TypeRegistry::takeOwnership(std::unique_ptr<op::Serializer> serializer) {
  owned_.push_front(std::move(serializer));
}

const TypeRegistry::TypeEntry& TypeRegistry::getEntry(const Type& type) const {
  if (!type.isFull()) throw std::out_of_range("Not Implemented");
  auto it = entries_.find(type);
  if (it == entries_.end())
    throw std::out_of_range(fmt::format(
        "Type '{}' is not registered in the TypeRegistry. Either its generated code was built without "
        "registration support, or that registration code is not linked into this binary.",
        type.debugString()));
  return it->second;
}

AnyValue TypeRegistry::load(const AnyData& data) const {
  if (data.type() == Type::get<void_t>()) return AnyValue();
  drosk::io::Cursor in(&data.data());
  const TypeEntry& entry = getEntry(data.type());
  return entry.getSerializer(data.protocol()).decode(data.type(), in);
}

namespace detail {
TypeRegistry& getGeneratedTypeRegistry() {
  static TypeRegistry* const kRegistry = new TypeRegistry();
  return *kRegistry;
}
DROSK_MAKE_AT_LOAD(getGeneratedTypeRegistry());
}  // namespace detail

}  // namespace tarn::type

#include <tarn/idl/ValueModelTypes.h>
#include <tarn/op/BuiltinSerializer.h>

namespace tarn::type::detail {
namespace {
// The standard serializers of the primitive types, registered while the
// library loads. Kept in the registry's own unit so that every program that
// reaches the registry carries them.
[[maybe_unused]] const bool registerPrimitiveTypesAtLoad = registerPrimitiveTypes();
// The value model's five types, for the same reason.
[[maybe_unused]] const bool registerValueModelTypesAtLoad = registerValueModelTypes();
}  // namespace
}  // namespace tarn::type::detail
