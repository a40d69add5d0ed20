# Runs PROGRAM ARGUMENT (or the arguments of ARGUMENTS, separated by '|'); it
# must exit with EXIT (default 0) and print what EXPECT matches.
if(NOT DEFINED EXIT)
  set(EXIT 0)
endif()
if(DEFINED ARGUMENTS)
  string(REPLACE "|" ";" ARGUMENT "${ARGUMENTS}")
endif()
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL EXIT)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} printed '${out}', which does not match '${EXPECT}'")
endif()
