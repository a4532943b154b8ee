# The client side of the RPC runtime above the Rivet transport: request
# options, the stream bridge with its credits, the per-request context stack
# and the future callbacks. It links the transport, never the other way
# round: the payload codecs and serializer sit in tarn_rivet.
qlix_native_library(tarn_client
  SOURCES
    src/RpcOptions.cpp
    src/async/ClientChunkStream.cpp
    src/async/StreamRequestCancel.cpp
    src/core/ContextStack.cpp
    src/transport/RpcHeader.cpp
    src/async/RequestCallback.cpp
    src/async/RequestChannel.cpp
    src/RequestMetadata.cpp
    src/async/StreamPayloads.cpp
    src/async/EncodedStreamErrors.cpp
    src/async/GeneratedClient.cpp
    src/async/HeaderChannel.cpp
    src/async/ErrorSerialization.cpp
  DEPS tarn tarn_rivet tarn_rpc_metadata drosk_io drosk_fibers)
# The request metadata's payload checksums hash with xxHash.
target_include_directories(tarn_client PRIVATE ${TARN_XXHASH_INCLUDE})
target_link_libraries(tarn_client PRIVATE ${TARN_XXHASH_LIB})

qlix_native_test(tarn_client_tests
  SOURCES
    tests/client/RpcOptionsTest.cpp
    tests/client/StreamBridgeTest.cpp
    tests/client/PayloadCodecTest.cpp
    tests/client/ContextStackTest.cpp
    tests/client/RequestCallbackTest.cpp
    tests/client/RequestChannelTest.cpp
    tests/client/FdSocketTest.cpp
    tests/client/RequestMetadataTest.cpp
    tests/client/FrameFieldsTest.cpp
    tests/client/StreamPayloadsTest.cpp
    tests/client/GeneratedClientTest.cpp
    tests/client/HeaderChannelTest.cpp
    tests/client/PayloadSerializerTest.cpp
    tests/client/SinkSendBridgeTest.cpp
    tests/client/MetadataJsonTest.cpp
  LIBS tarn_client nlohmann_json::nlohmann_json
  LABEL tarn)

qlix_native_test(tarn_client_concurrent_tests
  SOURCES tests/client/StreamBridgeConcurrentTest.cpp tests/client/PayloadSerializerConcurrentTest.cpp
  LIBS tarn_client
  LABEL tarn
  CONCURRENT)

# The transport-metadata hook returns a metadata record, so its default is
# part of the records' library.
target_sources(tarn_rpc_metadata PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/TransportMetadataHook.cpp)

qlix_add_fuzzer(tarn_client_reply_fuzz
  SOURCES fuzz/client_reply_fuzz.cpp
  LIBS tarn_client
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/client_reply
  LABELS tarn)

# Forks beside threads busy with the runtime's process-wide tables (clients
# made with the process's handlers, the flag registry); its children run on
# after a fork of a threaded parent. It shares drosk's fork test support.
qlix_native_test(tarn_fork_beside_busy_tests
  SOURCES tests/client/ForkBesideBusyThreadsTest.cpp
  LIBS tarn_client
  LABEL tarn
  CONCURRENT)
target_include_directories(tarn_fork_beside_busy_tests PRIVATE ${PROJECT_SOURCE_DIR}/drosk/tests/support)
