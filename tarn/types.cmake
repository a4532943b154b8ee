# The type system above the protocols: universal names and hashes,
# deterministic hashing, equality and ordering, type-system identifiers,
# protocol descriptions, type descriptors, Any data and the type registry.
find_package(OpenSSL REQUIRED)
target_sources(tarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/type/UniversalName.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/type/Protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/type_system/TypeId.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/type/Type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/type/TypeRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/op/BuiltinSerializers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/conformance/AnyRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/DescriptorNames.cpp)
target_link_libraries(tarn PUBLIC OpenSSL::Crypto)

qlix_native_test(tarn_types_tests
  SOURCES
    tests/types/UniversalNameTest.cpp
    tests/types/HashTest.cpp
    tests/types/ProtocolRepTest.cpp
    tests/types/CompareTest.cpp
    tests/types/TypeTest.cpp
    tests/types/SerializerTest.cpp
    tests/types/TypePropertyTest.cpp
  ALONE
    tests/types/TypeIdTest.cpp
    tests/types/AnyRegistryTest.cpp
    tests/types/ContainerCodecTest.cpp
    tests/types/JsonTypesTest.cpp
  LIBS tarn
  LABEL tarn)

qlix_native_test(tarn_types_concurrent_tests
  SOURCES tests/types/TypesConcurrentTest.cpp
  LIBS tarn
  LABEL tarn
  CONCURRENT)

# Any data from the peer: the partly filled Any struct and its loading.
qlix_add_fuzzer(tarn_partial_any_fuzz
  SOURCES fuzz/partial_any_fuzz.cpp
  LIBS tarn
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/partial_any
  LABELS tarn)
