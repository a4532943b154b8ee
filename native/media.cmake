# media: the desktop addon's video path (frame conversion, the live video
# session and snapshots) in the addon's core library, on FFmpeg.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TESSARINE_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)

if(NOT TARGET tessarine_core)
  # The addon's C++ cores, apart from the Node-API glue that links them.
  add_library(tessarine_core STATIC)
  set_target_properties(tessarine_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(tessarine_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
  target_compile_options(tessarine_core PRIVATE ${QLIX_NATIVE_WARNINGS})
  target_link_libraries(tessarine_core PUBLIC Threads::Threads)
  if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(tessarine_core PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endif()
target_sources(tessarine_core PRIVATE
  src/TessarineNative/media/VideoHelpers.cpp
  src/TessarineNative/media/VideoSession.cpp
  src/TessarineNative/media/VideoSnapshot.cpp)
target_link_libraries(tessarine_core PUBLIC PkgConfig::TESSARINE_FFMPEG)

# Test streams, made at build time by the ffmpeg program.
find_program(TESSARINE_FFMPEG_PROGRAM ffmpeg REQUIRED)
set(_media_fixtures ${CMAKE_CURRENT_BINARY_DIR}/media_fixtures)
file(MAKE_DIRECTORY ${_media_fixtures})
# 200 frames at 30 per second whose grey level rises by 2 a frame and starts
# again at frame 100: the level tells the frame. One access unit delimiter
# starts each frame.
add_custom_command(OUTPUT ${_media_fixtures}/ramp.h264
  COMMAND ${TESSARINE_FFMPEG_PROGRAM} -loglevel error -y -f lavfi
          -i "color=c=black:s=320x240:r=30:d=7,format=yuv420p,geq=lum='16+2*mod(N,100)':cb=128:cr=128"
          -frames:v 200
          -c:v libx264 -qp 4 -g 30 -bf 0 -x264-params aud=1 -f h264 ${_media_fixtures}/ramp.h264
  VERBATIM)
# A second each of red, green and blue under moving noise: every frame is
# too large for one parser slice.
add_custom_command(OUTPUT ${_media_fixtures}/colours.h264
  COMMAND ${TESSARINE_FFMPEG_PROGRAM} -loglevel error -y
          -f lavfi -i "color=c=red:s=320x240:r=30:d=1"
          -f lavfi -i "color=c=lime:s=320x240:r=30:d=1"
          -f lavfi -i "color=c=blue:s=320x240:r=30:d=1"
          -filter_complex "[0][1][2]concat=n=3:v=1:a=0,noise=alls=30:allf=t,format=yuv420p"
          -c:v libx264 -qp 24 -g 30 -bf 0 -x264-params aud=1 -f h264 ${_media_fixtures}/colours.h264
  VERBATIM)
# Three frames of 4200x4200: more pixels than the decoder may allocate.
add_custom_command(OUTPUT ${_media_fixtures}/huge.h264
  COMMAND ${TESSARINE_FFMPEG_PROGRAM} -loglevel error -y -f lavfi -i "color=c=red:s=4200x4200:r=30:d=0.1"
          -c:v libx264 -preset ultrafast -qp 30 -bf 0 -f h264 ${_media_fixtures}/huge.h264
  VERBATIM)
add_custom_target(tessarine_media_fixtures
  DEPENDS ${_media_fixtures}/ramp.h264 ${_media_fixtures}/colours.h264 ${_media_fixtures}/huge.h264)

qlix_native_test(tessarine_media_tests
  SOURCES
    tests/MediaHandlesTest.cpp
    tests/VideoHelpersTest.cpp
  LIBS tessarine_core
  LABEL addons)

qlix_native_test(tessarine_video_tests
  SOURCES
    tests/StreamInletTest.cpp
    tests/VideoSessionTest.cpp
  ALONE
    tests/VideoSnapshotTest.cpp
  LIBS tessarine_core
  LABEL addons
  CONCURRENT)
add_dependencies(tessarine_video_tests tessarine_media_fixtures)
target_compile_definitions(tessarine_video_tests PRIVATE TESSARINE_MEDIA_FIXTURES="${_media_fixtures}")
