# The Rivet transport: frame formats, the frame parser, the payload codecs and
# the connection's payload serializer, keep-alive and write batching. It runs
# on the event loop, so it is a library of its own on top of tarn and
# drosk_io; the client layer (tarn_client) sits above it.
qlix_native_library(tarn_rivet
  SOURCES
    src/transport/RpcTransportError.cpp
    src/rivet/RivetFlags.cpp
    src/rivet/framing/Frames.cpp
    src/rivet/framing/FrameDataFirstFieldAligner.cpp
    src/rivet/framing/Parser.cpp
    src/rivet/FdSocket.cpp
    src/rivet/payload/CompressionConfig.cpp
    src/rivet/payload/PayloadCodec.cpp
    src/rivet/payload/PayloadSerializer.cpp
    src/rivet/client/KeepAliveWatcher.cpp
    src/rivet/client/FlushManager.cpp
    src/rivet/client/RequestHoldings.cpp
    src/rivet/client/RequestContext.cpp
    src/rivet/client/RequestContextQueue.cpp
    src/rivet/client/RivetClient.cpp
    src/rivet/client/RivetClientRequests.cpp
    src/rivet/client/RivetClientFrames.cpp
    src/rivet/client/RivetClientWrites.cpp
    src/rivet/client/RivetClientClose.cpp
    src/rivet/client/detail/StreamTable.cpp
    src/rivet/client/detail/UnfinishedPayloads.cpp
    src/rivet/client/RivetClientDispatch.cpp
    src/rivet/client/RivetClientMetadata.cpp
    src/rivet/payload/PayloadUnpack.cpp
    src/rivet/RivetException.cpp
    src/async/ResponseErrorMapping.cpp
    src/async/ClientExceptions.cpp
  DEPS tarn tarn_rpc_metadata drosk_io drosk_fibers drosk_codec fmt::fmt ${TARN_XXHASH_LIB})
target_include_directories(tarn_rivet PRIVATE ${TARN_XXHASH_INCLUDE})
if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(tarn_rivet PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The connection's streams, sinks and bidirectional channels and the
# single-request callbacks, which use the client layer's codecs and reply
# state, so they sit above both.
qlix_native_library(tarn_rivet_client
  SOURCES
    src/rivet/client/RivetStreamCallbacks.cpp
    src/rivet/client/RivetClientStreamRequests.cpp
    src/rivet/client/SingleRequestCallbacks.cpp
    src/rivet/client/FirstRequestProcessors.cpp
    src/rivet/client/RivetClientChannel.cpp
  DEPS tarn_rivet tarn_client ${TARN_XXHASH_LIB})

qlix_native_test(tarn_rivet_tests
  SOURCES
    tests/rivet/FramesTest.cpp
    tests/rivet/AlignerTest.cpp
    tests/rivet/ParserTest.cpp
    tests/rivet/KeepAliveTest.cpp
    tests/rivet/FlushManagerTest.cpp
    tests/rivet/ErrorFrameTest.cpp
    tests/rivet/RequestContextQueueTest.cpp
    tests/rivet/ClientExceptionsTest.cpp
    tests/rivet/PayloadUnpackTest.cpp
    tests/rivet/FirstResponseTest.cpp
    tests/rivet/StreamCallbacksTest.cpp
    tests/rivet/ClientChannelTest.cpp
    tests/rivet/StreamTableTest.cpp
    tests/rivet/StreamIdsTest.cpp
  ALONE
    tests/rivet/RivetClientTest.cpp
    tests/rivet/StreamCallbackAloneTest.cpp
    tests/rivet/SingleRequestTest.cpp
    tests/rivet/DescriptorSequenceTest.cpp
    tests/rivet/RequestEndsTest.cpp
  LIBS tarn_rivet_client
  LABEL tarn)

qlix_add_fuzzer(tarn_rivet_parser_fuzz
  SOURCES fuzz/rivet_parser_fuzz.cpp
  LIBS tarn_rivet
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/rivet_parser
  LABELS tarn)

qlix_native_test(tarn_rivet_concurrent_tests
  SOURCES tests/rivet/RivetConcurrentTest.cpp tests/rivet/RivetClientConcurrentTest.cpp
    tests/rivet/ChannelStreamConcurrentTest.cpp
  LIBS tarn_rivet_client
  LABEL tarn
  CONCURRENT)

# The client against the Node.js stand-in of the device service.
find_program(QLIX_NODE node)
if(QLIX_NODE AND EXISTS ${PROJECT_SOURCE_DIR}/tests/rivet_standin/standin.js)
  qlix_native_test(tarn_rivet_standin_tests
    SOURCES tests/rivet/StandinRoundTripTest.cpp
    LIBS tarn_rivet_client
    LABEL tarn)
  target_compile_definitions(tarn_rivet_standin_tests PRIVATE
    QLIX_NODE_PATH="${QLIX_NODE}"
    QLIX_STANDIN_JS="${PROJECT_SOURCE_DIR}/tests/rivet_standin/standin.js")
endif()

qlix_add_fuzzer(tarn_rivet_client_fuzz
  SOURCES fuzz/rivet_client_fuzz.cpp
  LIBS tarn_rivet_client
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/rivet_client
  LABELS tarn)

# The client over a descriptor-passing socket pair, with time-outs,
# refusals and fragments in the order the input picks.
qlix_add_fuzzer(tarn_rivet_fd_fuzz
  SOURCES fuzz/rivet_fd_fuzz.cpp
  LIBS tarn_rivet_client
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/rivet_fd
  LABELS tarn)
