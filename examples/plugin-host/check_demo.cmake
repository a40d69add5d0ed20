# Runs plugin-host on the demo's plug-in directory (ctest test demo.plugin_host):
# it must exit 0, show each kind of plug-in working and report the broken one.
execute_process(COMMAND ${HOST} ${PLUGIN_DIR} RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "plugin-host exited with ${rc}")
endif()
foreach(expected IN ITEMS
    "\\[[0-9]\\] hello\n    loaded as    a plain module file\n"
    "libgreet.qa, which says:"
    "dependency_libs=' [^\n]*/libtextutil.qa'"
    "loaded as    a descriptor file"
    "greeting     GREETINGS, NEWCOMER!"
    "\\[[0-9]\\] fortune\n    loaded as    preloaded"
    "file         fortune[.]a [(]an entry of the host.s preloaded symbol table[)]\n"
    "\\[[0-9]\\] broken\n    descriptor   [^\n]*broken.qa, which says:\n *dlname=.broken${MODULE_EXT}.\n.*    not loaded   file not found"
    "libtextutil +[^\n]*libtextutil${MODULE_EXT}\n"
    "4 plug-ins tried, 3 answered: 1 plain module file, 1 descriptor, 1 preloaded"
    "1 could not be used")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the report lacks \"${expected}\"")
  endif()
endforeach()
