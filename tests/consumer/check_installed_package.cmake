# Driven by ctest (see CMakeLists.txt beside this file); every -D value is set there.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
set(includedir ${prefix}/${INCLUDEDIR})
set(bin ${WORK_DIR}/bin)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${bin})

include(${CMAKE_CURRENT_LIST_DIR}/../support/step.cmake)

# ---- Install the build tree and look at what arrived.
step("install" ${CMAKE_COMMAND} --install ${VEMI_BUILD_DIR} --prefix ${prefix})

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(file IN ITEMS
    ${includedir}/vemi.h ${includedir}/vemi/config.h
    ${libdir}/libvemi.so.${VERSION} ${libdir}/libvemi.a
    ${libdir}/pkgconfig/vemi.pc
    ${libdir}/cmake/vemi/vemiConfig.cmake ${libdir}/cmake/vemi/vemiConfigVersion.cmake
    ${libdir}/cmake/vemi/vemiTargets.cmake)
  if(NOT EXISTS ${file} OR IS_SYMLINK ${file})
    message(FATAL_ERROR "not installed as a file: ${file}")
  endif()
endforeach()
set(links libvemi.so libvemi.so.${major})
set(link_targets libvemi.so.${major} libvemi.so.${VERSION})
foreach(link target IN ZIP_LISTS links link_targets)
  file(READ_SYMLINK ${libdir}/${link} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${libdir}/${link} points to '${points_to}', not '${target}'")
  endif()
endforeach()
if(READELF)
  step("read SONAME" ${READELF} -d ${libdir}/libvemi.so.${VERSION})
  if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[libvemi\\.so\\.${major}\\]")
    message(FATAL_ERROR "libvemi.so.${VERSION} has no SONAME libvemi.so.${major}:\n${out}")
  endif()
endif()

# Which build it is, said the same way by the header, pkg-config and the package.
if(THREAD_SAFE)
  set(thread_safe_01 1)
  set(thread_safe_pc yes)
else()
  set(thread_safe_01 0)
  set(thread_safe_pc no)
endif()
file(STRINGS ${includedir}/vemi/config.h thread_safe_line REGEX "^#define QX_THREAD_SAFE ")
if(NOT thread_safe_line MATCHES "^#define QX_THREAD_SAFE +${thread_safe_01}$")
  message(FATAL_ERROR "vemi/config.h says '${thread_safe_line}', not QX_THREAD_SAFE ${thread_safe_01}")
endif()

set(run_env ${CMAKE_COMMAND} -E env --modify LD_LIBRARY_PATH=path_list_prepend:${libdir})

# ---- Through the CMake package.
set(build ${WORK_DIR}/cmake-build)
set(generator_args -G "${GENERATOR}")
if(MAKE_PROGRAM)
  list(APPEND generator_args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
step("configure against the package" ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build}
  ${generator_args}
  "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"
  "-DVEMI_EXPECTED_PREFIX=${prefix}"
  "-DVEMI_EXPECTED_THREAD_SAFE=${THREAD_SAFE}"
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}"
  "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
step("build against the package" ${CMAKE_COMMAND} --build ${build})
foreach(program IN ITEMS consumer_c consumer_cxx consumer_c_static)
  step("run ${program} (CMake package)" ${run_env} ${build}/${program} ${MODULE})
endforeach()

# ---- Through pkg-config, as a Makefile would: cc main.c $(pkg-config --cflags --libs vemi)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config was not found when the build was configured")
endif()
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig PKG_CONFIG_LIBDIR=${libdir}/pkgconfig)
step("pkg-config --modversion" ${pc_env} ${PKG_CONFIG} --modversion vemi)
string(STRIP "${out}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives version '${modversion}', not '${VERSION}'")
endif()
step("pkg-config --variable=thread_safe" ${pc_env} ${PKG_CONFIG} --variable=thread_safe vemi)
string(STRIP "${out}" pc_thread_safe)
if(NOT pc_thread_safe STREQUAL thread_safe_pc)
  message(FATAL_ERROR "pkg-config says thread_safe=${pc_thread_safe}, not ${thread_safe_pc}")
endif()
step("pkg-config --cflags --libs" ${pc_env} ${PKG_CONFIG} --cflags --libs vemi)
string(STRIP "${out}" flags)
string(REGEX REPLACE "[ \t]+" " " flags "${flags}")
if(NOT flags STREQUAL "-I${includedir} -L${libdir} -lvemi")
  message(FATAL_ERROR "pkg-config --cflags --libs vemi gives '${flags}'")
endif()

set(warn "-Wall -Wextra -Wpedantic -Werror")
set(compilers ${C_COMPILER} ${CXX_COMPILER})
set(sources consumer.c consumer.cpp)
set(programs consumer_c consumer_cxx)
foreach(compiler source program IN ZIP_LISTS compilers sources programs)
  set(std "")
  if(source MATCHES "\\.c$")
    set(std "-std=c99")
  endif()
  step("build ${program} (pkg-config)" ${pc_env} sh -c
    "'${compiler}' ${std} ${warn} ${EXTRA_FLAGS} '${PROJECT_DIR}/${source}' -o '${bin}/${program}' $('${PKG_CONFIG}' --cflags --libs vemi)")
  step("run ${program} (pkg-config)" ${run_env} ${bin}/${program} ${MODULE})
endforeach()
