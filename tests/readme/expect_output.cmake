# Runs PROGRAM ARGUMENT; it must exit 0 and print what EXPECT matches.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} printed '${out}', which does not match '${EXPECT}'")
endif()
