# Driven by ctest (see CMakeLists.txt beside this file). README.md says that
# vemi.hpp needs -std=c++17: below C++17 the header stops with one error that
# says so, and not with a screen of errors from what follows it.
cmake_minimum_required(VERSION 3.25)

file(READ ${README} readme)
string(FIND "${readme}" "-std=c++17" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not say that vemi.hpp needs -std=c++17")
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/uses_vemi_hpp.cpp "#include <vemi.hpp>\nint main() { return 0; }\n")
foreach(standard IN ITEMS c++11 c++14)
  execute_process(COMMAND ${CXX_COMPILER} -std=${standard} -fsyntax-only
      -I${SOURCE_DIR}/include -I${BINARY_DIR}/include ${WORK_DIR}/uses_vemi_hpp.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(rc EQUAL 0)
    message(FATAL_ERROR "vemi.hpp compiles with -std=${standard}")
  endif()
  string(REGEX MATCHALL "error:" errors "${output}")
  list(LENGTH errors count)
  if(NOT count EQUAL 1 OR NOT output MATCHES "vemi\\.hpp needs C\\+\\+17 or later")
    message(FATAL_ERROR "with -std=${standard}, vemi.hpp should give one error that asks "
                        "for C++17, not ${count}:\n${output}")
  endif()
  message(STATUS "-std=${standard}: one error, \"vemi.hpp needs C++17 or later\"")
endforeach()
