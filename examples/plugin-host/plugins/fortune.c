/* fortune: a preloaded plug-in. vemi_add_preloaded links a static copy of it
   into plugin-host, with a table of its symbols; no file of it exists on
   disk. Its entry points carry module-local names, as every module in one
   preloaded table shares one symbol name space. */
#include <stdio.h>

#include <vemi.h>

#include "plugin.h"

const char *QX_MODULE_SYMBOL(fortune, plugin_about)(void) {
  return "preloaded: linked into the host, found in its symbol table";
}

int QX_MODULE_SYMBOL(fortune, plugin_greet)(const char *who, char *out, size_t size) {
  return snprintf(out, size, "%s, a plug-in needs no file when the host carries it.", who) < 0;
}
