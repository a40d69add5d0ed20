# step(WHAT COMMAND...) for the test scripts run with cmake -P: runs the
# command and stops with its output when it fails. "run ..." steps show what
# the program printed (on lines of its own when it printed more than one).
# The output is kept in `out` for the caller.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${what} failed (${rc}):\n  ${command}\n${output}")
  endif()
  string(STRIP "${output}" shown)
  if(shown STREQUAL "" OR NOT what MATCHES "^run ")
    message(STATUS "${what}: ok")
  elseif(shown MATCHES "\n")
    message(STATUS "${what}:\n${shown}")
  else()
    message(STATUS "${what}: ${shown}")
  endif()
  set(out "${output}" PARENT_SCOPE)
endfunction()
