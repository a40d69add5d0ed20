# Runs plugin-host on the demo's plug-in directory (ctest test demo.plugin_host):
# it must exit 0, show each kind of plug-in working, list their metadata
# before loading any, and report the broken one and the refused one.
# EMULATOR runs the host of a cross build (empty otherwise); LOST_REASON is
# what the host's message says of the refused plug-in lost.
execute_process(COMMAND ${EMULATOR} ${HOST} ${PLUGIN_DIR} RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "plugin-host exited with ${rc}")
endif()
if(out MATCHES "constructor ran")
  message(FATAL_ERROR "the refused plug-in was loaded")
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
    "read with qx_dlinspect before anything is loaded"
    "    hello\n        file     [^\n]*hello${MODULE_EXT}\n        interface org.vemi.plugin-host/2\n"
    "    fortune\n        file     fortune[.]a\n        interface org.vemi.plugin-host/2\n        title    Fortune\n"
    "\\[[0-9]\\] legacy\n    refused      [^\n]*legacy${MODULE_EXT} declares interface org.vemi.plugin-host/1; asked for interface org.vemi.plugin-host, versions 2 to 2\n    not loaded   can't open the module"
    "\\[[0-9]\\] lost\n    because      [^\n]*lost${MODULE_EXT} was found, and refused\n    not loaded   [^\n]*${LOST_REASON}"
    "6 plug-ins tried, 3 answered: 1 plain module file, 1 descriptor, 1 preloaded"
    "3 could not be used")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the report lacks \"${expected}\"")
  endif()
endforeach()
