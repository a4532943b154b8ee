# Runs PROGRAM, which must end abnormally before main with the clash report
# of two per-thread singletons on its standard error.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR out MATCHES "main ran")
  message(FATAL_ERROR "the clash was not caught (${result}): ${out}${err}")
endif()
set(expected "Overloaded unique instance over <[^\n]*Shared, [^\n]*SharedTag, [.][.][.]> with differing trailing arguments:\n  drosk::PerThreadSingleton<[^\n]*FirstFamily>\n  drosk::PerThreadSingleton<[^\n]*SecondFamily>\n")
if(NOT err MATCHES "${expected}")
  message(FATAL_ERROR "unexpected report (${result}): ${err}")
endif()
