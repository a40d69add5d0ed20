# Driven by ctest (see CMakeLists.txt beside this file). A dropped result of
# vemi.hpp is a failure nobody looked at: each line below must draw the
# compiler's warning, and the same calls with their results used must not.
cmake_minimum_required(VERSION 3.25)

set(dropped
  "vemi::module::open(\"x\")"
  "vemi::module::open(std::string(\"x\"))"
  "vemi::module::open_ext(\"x\")"
  "vemi::module::open(\"x\", vemi::advice())"
  "opened.value().release()"
  "vemi::result<int>::failure(\"e\")")

file(MAKE_DIRECTORY ${WORK_DIR})
set(prologue "#include <string>\n#include <vemi.hpp>\nvoid f(vemi::result<vemi::module> &opened) {\n")
set(flags -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR}/include -I${BINARY_DIR}/include)

set(index 0)
set(kept "")
foreach(call IN LISTS dropped)
  math(EXPR index "${index} + 1")
  file(WRITE ${WORK_DIR}/dropped_${index}.cpp "${prologue}  ${call};\n}\n")
  execute_process(COMMAND ${CXX_COMPILER} ${flags} ${WORK_DIR}/dropped_${index}.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(rc EQUAL 0 OR NOT output MATCHES "nodiscard|unused-result")
    message(FATAL_ERROR "dropping the result of ${call} draws no warning:\n${output}")
  endif()
  string(APPEND kept "  { auto kept_${index} = ${call}; (void)kept_${index}; }\n")
endforeach()

file(WRITE ${WORK_DIR}/kept.cpp "${prologue}${kept}}\n")
execute_process(COMMAND ${CXX_COMPILER} ${flags} ${WORK_DIR}/kept.cpp
  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the calls with their results kept do not compile cleanly:\n${output}")
endif()
list(LENGTH dropped count)
message(STATUS "${count} dropped results warned of; the kept ones compile cleanly")
