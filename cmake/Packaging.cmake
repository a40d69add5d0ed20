# make package: Debian packages and a tarball with CPack.
#
# Three packages, named as Debian names them: libvemi1 (the shared library),
# libvemi-dev (headers, the link, the static library, pkg-config and the CMake
# package) and vemi (the tool). Each carries a copyright file and a changelog,
# its binaries stripped, its dependencies computed by dpkg-shlibdeps. The
# package preset builds the native host profile, which is what a Linux
# distribution ships.
set(VEMI_DEB_VERSION "${PROJECT_VERSION}-1")
set(VEMI_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package/doc)

configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
  ${VEMI_PACKAGE_DOCS}/changelog.Debian @ONLY)
find_program(VEMI_GZIP gzip)
if(VEMI_GZIP)
  execute_process(COMMAND ${VEMI_GZIP} -9n -c ${VEMI_PACKAGE_DOCS}/changelog.Debian
    OUTPUT_FILE ${VEMI_PACKAGE_DOCS}/changelog.Debian.gz)
endif()

set(VEMI_PACKAGES runtime development tool)
set(vemi_package_runtime libvemi${PROJECT_VERSION_MAJOR})
set(vemi_package_development libvemi-dev)
set(vemi_package_tool vemi)
foreach(component IN LISTS VEMI_PACKAGES)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vemi_package_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    DESTINATION ${doc_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/debian/lintian/${vemi_package_${component}})
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
  if(EXISTS ${VEMI_PACKAGE_DOCS}/changelog.Debian.gz)
    install(FILES ${VEMI_PACKAGE_DOCS}/changelog.Debian.gz
      DESTINATION ${doc_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

if(VEMI_THREAD_SAFE)
  set(vemi_build_kind "thread-safe")
else()
  set(vemi_build_kind "single-threaded")
endif()
set(vemi_profile_note
  " Built with the ${VEMI_HOST_PROFILE} host profile (module extension ${QX_MODULE_EXT},\n"
  " search variables VEMI_LIBRARY_PATH and ${QX_MODULE_PATH_VAR}); ${vemi_build_kind}.")
string(JOIN "" vemi_profile_note ${vemi_profile_note})

set(CPACK_PACKAGE_NAME vemi)
set(CPACK_PACKAGE_VENDOR "The vemi developers")
set(CPACK_PACKAGE_CONTACT "The vemi developers <vemi@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load modules and plug-ins at run time")
set(CPACK_PACKAGE_FILE_NAME vemi-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_COMPONENTS_ALL ${VEMI_PACKAGES})
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/vemi")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vemi_package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# ldconfig runs from the trigger; lintian asks for it even beside the call
# that CPack writes into the maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "load modules and plug-ins at run time - shared library\n"
  " vemi loads modules and plug-ins at run time, looks up their symbols and\n"
  " unloads them, with the same calls whatever the host offers.\n"
  "${vemi_profile_note}")
string(JOIN "" CPACK_COMPONENT_RUNTIME_DESCRIPTION ${CPACK_COMPONENT_RUNTIME_DESCRIPTION})

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${vemi_package_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${vemi_package_runtime} (= ${VEMI_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "load modules and plug-ins at run time - development files\n"
  " The C header vemi.h, the C++ header vemi.hpp, the static library, vemi.pc\n"
  " for pkg-config and the CMake package vemi with its module helpers.\n"
  "${vemi_profile_note}")
string(JOIN "" CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION ${CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION})

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${vemi_package_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "load modules and plug-ins at run time - command-line tool\n"
  " The vemi tool opens, traces and explains modules, descriptors and search\n"
  " paths as the library sees them.\n"
  "${vemi_profile_note}")
string(JOIN "" CPACK_COMPONENT_TOOL_DESCRIPTION ${CPACK_COMPONENT_TOOL_DESCRIPTION})

include(CPack)
