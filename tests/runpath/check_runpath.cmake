# Runs each probe on the bare name PLUGIN (ctest tests runpath.plain and
# runpath.secure). plain: each opens PLUGIN from the plugins directory beside
# it. secure: copies of the probes that run set-group-ID (so in secure
# execution) open nothing, since the only place that holds PLUGIN is the
# $ORIGIN entry of their run path.
set(clean_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=VEMI_LIBRARY_PATH
                                      --unset=BEGINLIBPATH)

function(run_probe probe out_var)
  set(name ${PLUGIN})
  if(ARGC GREATER 2)
    set(name ${ARGV2})
  endif()
  execute_process(COMMAND ${clean_env} ${probe} ${name}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${probe}: exit ${rc}\n${out}${err}")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "plain")
  foreach(probe IN LISTS PROBES)
    get_filename_component(dir ${probe} DIRECTORY)
    file(REAL_PATH ${dir} dir)
    run_probe(${probe} out)
    if(NOT out MATCHES "opened: ${dir}/plugins/${PLUGIN}\n")
      message(FATAL_ERROR "${probe} did not open ${dir}/plugins/${PLUGIN}")
    endif()
    # A name that is nowhere: the explanation shows the run path's candidate.
    run_probe(${probe} out missing_${PLUGIN})
    if(NOT out MATCHES "detail:\n(.*\n)?${dir}/plugins/missing_${PLUGIN}")
      message(FATAL_ERROR "${probe}: the explanation lacks ${dir}/plugins/missing_${PLUGIN}")
    endif()
  endforeach()
  return()
endif()

# Set-group-ID to a group the test does not run in: only root can give a file
# away like that.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  message("secure execution needs root to set up: skipped")
  cmake_language(EXIT 77)
endif()
string(RANDOM LENGTH 8 tag)
set(tmp /tmp/vemi-runpath-${tag})
file(MAKE_DIRECTORY ${tmp}/plugins)
list(GET PROBES 0 first)
get_filename_component(dir ${first} DIRECTORY)
file(COPY ${dir}/plugins/${PLUGIN} DESTINATION ${tmp}/plugins)
set(failed "")
foreach(probe IN LISTS PROBES)
  get_filename_component(name ${probe} NAME)
  file(COPY ${probe} DESTINATION ${tmp})
  execute_process(COMMAND chgrp 65534 ${tmp}/${name} RESULT_VARIABLE chgrp_rc)
  file(CHMOD ${tmp}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE SETGID)
  run_probe(${tmp}/${name} out)
  if(NOT chgrp_rc EQUAL 0 OR NOT out MATCHES "secure execution: yes\n")
    file(REMOVE_RECURSE ${tmp})
    message("the copy of ${name} does not run in secure execution here: skipped")
    cmake_language(EXIT 77)
  endif()
  if(NOT out MATCHES "not opened: " OR out MATCHES "/plugins/${PLUGIN}")
    list(APPEND failed ${name})
  endif()
endforeach()
file(REMOVE_RECURSE ${tmp})
if(failed)
  message(FATAL_ERROR "in secure execution, ${failed} looked for ${PLUGIN} through $ORIGIN")
endif()
