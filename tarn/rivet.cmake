# The Rivet transport: frame formats, the frame parser, keep-alive and write
# batching. It runs on the event loop, so it is a library of its own on top of
# tarn and drosk_io.
qlix_native_library(tarn_rivet
  SOURCES
    src/transport/RpcTransportError.cpp
    src/transport/rivet/RivetFlags.cpp
    src/transport/rivet/framing/Frames.cpp
    src/transport/rivet/framing/FrameDataFirstFieldAligner.cpp
  DEPS tarn drosk_io)
if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(tarn_rivet PRIVATE -fsanitize=fuzzer-no-link)
endif()

qlix_native_test(tarn_rivet_tests
  SOURCES
    tests/rivet/FramesTest.cpp
    tests/rivet/AlignerTest.cpp
  LIBS tarn_rivet
  LABEL tarn)
