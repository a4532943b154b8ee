# Runs one libFuzzer target for a bounded time over a scratch copy of its
# seed corpus, so new inputs found in CI never rewrite the committed seeds.
# Arguments: FUZZER, SEEDS (folder), SCRATCH (folder), SECONDS.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
if(EXISTS ${SEEDS})
  file(GLOB seeds ${SEEDS}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${SCRATCH})
  endif()
endif()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048
          -malloc_limit_mb=1024 -timeout=20 -print_final_stats=1 ${SCRATCH}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fuzzer ${FUZZER} failed (status ${status}); the crashing input is in the working directory")
endif()
