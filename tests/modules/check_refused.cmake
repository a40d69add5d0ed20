# Driven by ctest (see CMakeLists.txt beside this file); every -D value is set there.
# Installs this build of vemi into a scratch prefix, then configures and
# builds the project in refused/ once per misuse of the module helpers: each
# must stop, at the stage it can be seen, with a message that says what is
# wrong.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../support/step.cmake)
step("install vemi" ${CMAKE_COMMAND} --install ${VEMI_BUILD_DIR} --prefix ${prefix})

set(generator_args -G "${GENERATOR}")
if(MAKE_PROGRAM)
  list(APPEND generator_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()

# The output of a command that must fail, its white space made single spaces
# (CMake wraps long messages).
function(must_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(rc EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${what} succeeded, but must not:\n  ${command}\n${output}")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  set(out "${flat}" PARENT_SCOPE)
  set(raw "${output}" PARENT_SCOPE)
endfunction()

function(expect_parts what)
  foreach(part IN LISTS ARGN)
    string(FIND "${out}" "${part}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the output lacks \"${part}\":\n${raw}")
    endif()
  endforeach()
  message(STATUS "${what}: refused as it should be")
endfunction()

# configure(CASE BUILD_DIR [ARG]...): sets configure_command to the command
# that configures the project for CASE in BUILD_DIR.
macro(configure case build)
  set(configure_command ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build} ${generator_args}
    "-DCASE=${case}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${LINK_FLAGS}"
    ${ARGN})
endmacro()

# ---- Two preloaded modules define the same plain global symbol: the table
# generator stops the build.
configure(clash ${WORK_DIR}/clash)
step("configure the clash case" ${configure_command})
must_fail("build the clash case" ${CMAKE_COMMAND} --build ${WORK_DIR}/clash)
expect_parts("two modules defining one global symbol"
  "vemi_add_preloaded(program): the modules alpha and beta both define the global symbol helper"
  "QX_MODULE_SYMBOL(<module>, helper)")

# ---- White space between a module's descriptor and a dependency's, which
# dependency_libs names relative to the first: the build tree's is refused
# at configure time, the installed one at install time. White space in the
# prefix in front of both is no matter.
configure(space_in_build_path ${WORK_DIR}/space_build)
must_fail("configure with a dependency in a path with white space" ${configure_command})
expect_parts("a dependency in a build path with white space"
  "vemi_add_module(top): the descriptor of its dependency base is \"$ORIGIN/with space/base${DESCRIPTOR_EXT}\" from its own, a name with white space")

configure(space_in_install_path "${WORK_DIR}/space install")
step("configure the install case" ${configure_command})
step("build the install case" ${CMAKE_COMMAND} --build "${WORK_DIR}/space install")
step("install under a prefix with white space" ${CMAKE_COMMAND} --install
  "${WORK_DIR}/space install" --prefix "${WORK_DIR}/with space")
file(READ "${WORK_DIR}/with space/lib/top${DESCRIPTOR_EXT}" text)
if(NOT text MATCHES "\ndependency_libs=' [$]ORIGIN/modules/base${DESCRIPTOR_EXT}'\n")
  message(FATAL_ERROR "the installed descriptor of top names base otherwise:\n${text}")
endif()
must_fail("install with white space between two modules" ${CMAKE_COMMAND} --install
  "${WORK_DIR}/space install" --prefix ${WORK_DIR}/installed --component between)
expect_parts("a dependency installed with white space between"
  "vemi_add_module(far): the descriptor of a dependency is installed as \"$ORIGIN/../with space/near${DESCRIPTOR_EXT}\", a name with white space")

# ---- Mistakes the configuration stops at.
foreach(case_and_message IN ITEMS
    "depends_on_a_library|vemi_add_module(top): DEPENDS names helper, which was not made with vemi_add_module"
    "depends_on_nothing|vemi_add_module(top): DEPENDS names nowhere, which is no target"
    "depends_on_one_not_installed|vemi_add_module(top): it is installed, but its dependency base is not (NO_INSTALL)"
    "leading_digit|vemi_add_module(9lives): a module name may not start with a digit")
  string(REPLACE "|" ";" pair "${case_and_message}")
  list(GET pair 0 case)
  list(GET pair 1 expected)
  configure(${case} ${WORK_DIR}/${case})
  must_fail("configure the ${case} case" ${configure_command})
  expect_parts("${case}" "${expected}")
endforeach()
