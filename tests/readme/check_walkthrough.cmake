# Driven by ctest (see CMakeLists.txt beside this file). Does what README.md
# tells a newcomer, in a scratch home: installs vemi into $HOME/.local (this
# build instead of build/lib), writes the example's files and runs the
# commands of the block marked <!-- run --> as written, with sh.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/readme_blocks.cmake)

set(home ${WORK_DIR}/home)
set(example ${WORK_DIR}/example)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${home} ${example})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${VEMI_BUILD_DIR} --prefix ${home}/.local
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${home}/.local failed:\n${out}")
endif()

foreach(name IN ITEMS CMakeLists.txt answer.c libanswer.c)
  readme_write_file(${README} ${name} ${example})
endforeach()
readme_block(${README} run commands)
message(STATUS "running in ${example}:\n${commands}")

# The compiler and, in a sanitizer build, its flags reach the example's
# first configure through the environment, as they would on any machine.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${home} CC=${C_COMPILER} CFLAGS=${EXTRA_FLAGS}
          LDFLAGS=${LINK_FLAGS} CMAKE_GENERATOR=${GENERATOR}
          sh -e -c "${commands}"
  WORKING_DIRECTORY ${example}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the commands of README.md failed (${rc})")
endif()
if(NOT out MATCHES "\nlibanswer says 42\n$")
  message(FATAL_ERROR "the example did not print 'libanswer says 42'")
endif()
