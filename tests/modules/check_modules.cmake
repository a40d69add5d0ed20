# Driven by ctest (see CMakeLists.txt beside this file); every -D value is set there.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
set(build ${WORK_DIR}/build)
set(installed ${WORK_DIR}/installed)
set(moved ${WORK_DIR}/moved)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${moved})

include(${CMAKE_CURRENT_LIST_DIR}/../support/step.cmake)

step("install vemi" ${CMAKE_COMMAND} --install ${VEMI_BUILD_DIR} --prefix ${prefix})

set(generator_args -G "${GENERATOR}")
if(MAKE_PROGRAM)
  list(APPEND generator_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
step("configure the modules project" ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build}
  ${generator_args}
  "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"
  "-DCMAKE_INSTALL_PREFIX=/nowhere"
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${LINK_FLAGS}")
step("build the modules project" ${CMAKE_COMMAND} --build ${build})
# Installed elsewhere than the prefix it was configured for: the installed
# descriptors name the directory given at install time.
step("install the modules project" ${CMAKE_COMMAND} --install ${build} --prefix ${installed})

set(run ${CMAKE_COMMAND} -E env --modify LD_LIBRARY_PATH=path_list_prepend:${libdir})

# ---- The descriptors as written.
set(moddir ${installed}/lib/vemi-test)
file(READ ${build}/libgreet${DESCRIPTOR_EXT} text)
foreach(line IN ITEMS "dlname='libgreet${MODULE_EXT}'" "installed=no"
                      "dependency_libs=' $ORIGIN/libbase${DESCRIPTOR_EXT}'")
  string(FIND "${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the build-tree descriptor lacks the line ${line}:\n${text}")
  endif()
endforeach()
file(READ ${moddir}/libgreet${DESCRIPTOR_EXT} text)
foreach(line IN ITEMS "dlname='libgreet${MODULE_EXT}'" "installed=yes" "libdir='${moddir}'"
                      "dependency_libs=' $ORIGIN/libbase${DESCRIPTOR_EXT}'")
  string(FIND "${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed descriptor lacks the line ${line}:\n${text}")
  endif()
endforeach()

# ---- Opening them: the build tree, the installed copy, and the installed
# modules moved together to another directory, where the descriptor finds
# its module beside it (libdir names the old place) and its dependency
# through $ORIGIN.
step("run open_modules (build tree)" ${run} ${build}/open_modules
  ${build}/libgreet ${build}/.libs/libgreet${MODULE_EXT})
step("run open_modules (installed)" ${run} ${build}/open_modules
  ${moddir}/libgreet ${moddir}/libgreet${MODULE_EXT})
file(RENAME ${moddir} ${moved}/vemi-test)
step("run open_modules (installed modules moved)" ${run} ${build}/open_modules
  ${moved}/vemi-test/libgreet ${moved}/vemi-test/libgreet${MODULE_EXT})

# ---- Metadata: from the helper's arguments (libgreet) and from the macro
# (wave), read without loading, the same after strip.
set(expected_metadata "interface=org.vemi.demo/1\ntitle=Greeter\nquoted=\"a\\b\" = c\nempty=\ntitle=Wave\ninterface=org.vemi.demo/2\n")
step("run show_metadata" ${run} ${build}/show_metadata
  ${build}/.libs/libgreet${MODULE_EXT} ${build}/.libs/wave${MODULE_EXT})
if(NOT out STREQUAL expected_metadata)
  message(FATAL_ERROR "the modules declare:\n${out}\nnot:\n${expected_metadata}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/stripped)
foreach(module IN ITEMS libgreet wave)
  file(COPY ${build}/.libs/${module}${MODULE_EXT} DESTINATION ${WORK_DIR}/stripped)
  step("strip ${module}" strip --strip-all ${WORK_DIR}/stripped/${module}${MODULE_EXT})
endforeach()
step("run show_metadata (stripped)" ${run} ${build}/show_metadata
  ${WORK_DIR}/stripped/libgreet${MODULE_EXT} ${WORK_DIR}/stripped/wave${MODULE_EXT})
if(NOT out STREQUAL expected_metadata)
  message(FATAL_ERROR "the stripped modules declare:\n${out}\nnot:\n${expected_metadata}")
endif()

# ---- Preloaded: no module file takes part. The build-tree descriptor names
# the preloaded copy as its old library.
step("run preloaded" ${run} ${build}/preloaded ${build}/libgreet)
