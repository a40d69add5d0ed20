# make docs: the HTML reference of the public headers, with Doxygen, into
# build/<preset>/docs/html. Warnings are errors, so an undocumented public
# name fails the target. VEMI_DOXYFILE_INPUT may name another header to read
# instead of include/vemi.h (the test that checks the check uses it).
find_program(VEMI_DOXYGEN doxygen)
if(VEMI_DOXYGEN)
  set(VEMI_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${VEMI_DOXYGEN} ${PROJECT_BINARY_DIR}/docs/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Doxygen: the reference of vemi.h into ${VEMI_DOCS_OUTPUT}/html"
    VERBATIM)
endif()

# The manual pages vemi(1) and vemi(3), with the version filled in and
# compressed as Debian wants them; installed with the tool and with the
# development files.
find_program(VEMI_GZIP gzip)
foreach(page IN ITEMS vemi.1 vemi.3)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX MATCH "[0-9]$" section "${page}")
  set(installed ${PROJECT_BINARY_DIR}/man/${page})
  if(VEMI_GZIP)
    execute_process(COMMAND ${VEMI_GZIP} -9n -c ${PROJECT_BINARY_DIR}/man/${page}
      OUTPUT_FILE ${PROJECT_BINARY_DIR}/man/${page}.gz)
    set(installed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endif()
  if(section STREQUAL "1")
    set(component tool)
  else()
    set(component development)
  endif()
  include(GNUInstallDirs)
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
