# Native test files that compile on their own instead of in a batch of
# their binary's files: a file-scope name of theirs (a fixture or helper in
# an unnamed namespace, a using-declaration, a private header's type) meets
# another file's. Paths are from the project's root.
function(qlix_native_test_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(file ${ARGN})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

qlix_native_test_alone(brisk_compress_tests
  brisk/tests/block_header_test.cpp)
qlix_native_test_alone(brisk_tests
  brisk/tests/stream_stages_test.cpp)
qlix_native_test_alone(drosk_async_tests
  drosk/tests/async/FutureTest.cpp)
qlix_native_test_alone(drosk_net_tests
  drosk/tests/io/ObserverContainerTest.cpp
  drosk/tests/io/TcpInfoTest.cpp)
qlix_native_test_alone(drosk_support_concurrent_tests
  drosk/tests/support/ObserverTest.cpp)
qlix_native_test_alone(drosk_support_tests
  drosk/tests/support/CodecFactoryTest.cpp
  drosk/tests/support/ThreadLocalTest.cpp)
qlix_native_test_alone(tarn_codegen_tests
  tarn/tests/GeneratedRecordsJsonSizeTest.cpp)
qlix_native_test_alone(tarn_rivet_tests
  tarn/tests/rivet/RivetClientTest.cpp
  tarn/tests/rivet/SingleRequestTest.cpp
  tarn/tests/rivet/StreamCallbackAloneTest.cpp)
qlix_native_test_alone(tarn_rpc_metadata_tests
  tarn/tests/metadata/RpcMetadataJsonReadTest.cpp)
qlix_native_test_alone(tarn_types_tests
  tarn/tests/types/JsonTypesTest.cpp
  tarn/tests/types/ContainerCodecTest.cpp
  tarn/tests/types/AnyRegistryTest.cpp
  tarn/tests/types/TypeIdTest.cpp)
qlix_native_test_alone(tarn_value_model_tests
  tarn/tests/MaskedProtocolDataTest.cpp
  tarn/tests/ProtocolMaskTest.cpp
  tarn/tests/ValueModelJsonTest.cpp)
qlix_native_test_alone(tessarine_launch_tests
  native/tests/ServiceLaunchTest.cpp)
qlix_native_test_alone(tessarine_video_tests
  native/tests/VideoSnapshotTest.cpp)
