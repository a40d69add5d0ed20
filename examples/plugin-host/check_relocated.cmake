# Installs the library and the demo into one prefix, moves the prefix and runs
# the demo from its new place (ctest test demo.relocated), through EMULATOR in
# a cross build. Every plug-in must fare there as in the build tree: each one
# that loads there loads, with its dependency, from the moved tree, and each
# one that fails there fails.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
set(first ${WORK_DIR}/first)
set(moved "${WORK_DIR}/moved here")
foreach(component IN ITEMS "" demo)
  set(args --install ${BUILD_DIR} --prefix ${first})
  if(component)
    list(APPEND args --component ${component})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake ${args} failed:\n${out}")
  endif()
endforeach()
file(RENAME ${first} ${moved})

# The plug-ins of one run, "name=loaded" or "name=failed", and its summary.
function(run_host label host plugins)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=VEMI_LIBRARY_PATH
            --unset=BEGINLIBPATH ${EMULATOR} ${host} ${plugins}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("---- ${label}: exit ${rc}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "plugin-host (${label}) exited with ${rc}")
  endif()
  set(outcomes "")
  string(REGEX MATCHALL "\n\\[[0-9]+\\] [^\n]*(\n    [^\n]*)*" blocks "${out}")
  foreach(block IN LISTS blocks)
    string(REGEX MATCH "\\[[0-9]+\\] ([^\n]+)" _ "${block}")
    set(name "${CMAKE_MATCH_1}")
    if(block MATCHES "\n    (not loaded|not used) ")
      list(APPEND outcomes "${name}=failed")
    else()
      list(APPEND outcomes "${name}=loaded")
    endif()
  endforeach()
  list(SORT outcomes)
  string(REGEX MATCH "[0-9]+ plug-ins tried, [^\n]*" summary "${out}")
  set(${label}_outcomes "${outcomes}" PARENT_SCOPE)
  set(${label}_summary "${summary}" PARENT_SCOPE)
  set(${label}_out "${out}" PARENT_SCOPE)
endfunction()

run_host(build ${HOST} ${PLUGIN_DIR})
get_filename_component(host_name ${HOST} NAME)
run_host(moved "${moved}/${BINDIR}/${host_name}" "${moved}/${PLUGINS}")

if(NOT build_outcomes STREQUAL moved_outcomes)
  message(FATAL_ERROR "the plug-ins fare otherwise in the moved tree:\n"
                      "  build tree: ${build_outcomes}\n  moved tree: ${moved_outcomes}")
endif()
message(STATUS "build tree: ${build_outcomes}; moved tree: ${moved_outcomes}")
if(NOT build_summary STREQUAL moved_summary OR NOT build_outcomes MATCHES "=loaded")
  message(FATAL_ERROR "nothing loaded, or the summaries differ: \"${build_summary}\", \"${moved_summary}\"")
endif()
# The dependency, and each plug-in file, came from the moved tree.
if(NOT moved_out MATCHES "libtextutil +${moved}/[^\n]*libtextutil${MODULE_EXT}\n")
  message(FATAL_ERROR "the moved tree's libgreet did not open its dependency from the moved tree")
endif()
string(REGEX MATCHALL "\n    file         /[^\n]*" files "${moved_out}")
foreach(file IN LISTS files)
  if(NOT file MATCHES "^\n    file         ${moved}/")
    message(FATAL_ERROR "a plug-in of the moved tree opened from elsewhere:${file}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
