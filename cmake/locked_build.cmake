# cmake -DDIR=<tree> -DTARGET=<target> [-DJOBS=<n>] -P locked_build.cmake
# Builds TARGET in the build tree DIR while holding a lock file in it. Two
# builds of the outer tree at the same time would otherwise run two ninjas
# in the same inner tree: both rewrite the same archives and logs, and a
# program can link against a library another one is still writing.
if(NOT DIR OR NOT TARGET)
  message(FATAL_ERROR "locked_build.cmake needs DIR and TARGET")
endif()
file(LOCK ${DIR}/.build-lock GUARD PROCESS TIMEOUT 7200 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "Could not lock ${DIR} for building: ${lock_result}")
endif()
# JOBS, when given, caps the inner build's parallel jobs: it runs beside the
# outer build's own.
set(parallel)
if(JOBS)
  set(parallel --parallel ${JOBS})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${DIR} --target ${TARGET} ${parallel} RESULT_VARIABLE build_result)
if(NOT build_result STREQUAL "0")
  message(FATAL_ERROR "Building ${TARGET} in ${DIR} failed")
endif()
