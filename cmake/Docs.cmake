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
