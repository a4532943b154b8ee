# The stream fixtures of the Rivet service stand-in (make_fixtures.js), made
# at test time by the CTest fixture "rivet_stream_fixtures" into
# QLIX_RIVET_STREAM_FIXTURES. A test that plays them gives itself
#   FIXTURES_REQUIRED rivet_stream_fixtures
# and passes the files to standin.js: --scenario DIR/streams.json (one
# VideoPacket per frame, timed), or --video DIR/colours.h264 and --trace
# DIR/counters_tracks.pb --trace DIR/counters_samples.pb (byte chunks).
# Include it from any tree (the native-only trees too); the test is
# registered once.
include_guard(GLOBAL)
find_program(QLIX_NODE node)
find_program(QLIX_FFMPEG_PROGRAM ffmpeg)
find_program(QLIX_PROTOC_PROGRAM protoc)
set(QLIX_RIVET_STREAM_FIXTURES ${CMAKE_BINARY_DIR}/rivet_stream_fixtures CACHE INTERNAL
    "Folder of the Rivet stand-in's stream fixtures")
if(QLIX_NODE AND QLIX_FFMPEG_PROGRAM AND QLIX_PROTOC_PROGRAM)
  add_test(NAME rivet_standin.fixtures
    COMMAND ${QLIX_NODE} ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.js ${QLIX_RIVET_STREAM_FIXTURES}
            --ffmpeg ${QLIX_FFMPEG_PROGRAM} --protoc ${QLIX_PROTOC_PROGRAM})
  set_tests_properties(rivet_standin.fixtures PROPERTIES
    FIXTURES_SETUP rivet_stream_fixtures
    LABELS "tarn;native"
    TIMEOUT 120)
else()
  message(STATUS "node, ffmpeg or protoc not found: the Rivet stand-in's stream fixtures are not made")
endif()
