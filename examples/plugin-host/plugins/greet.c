/* libgreet: a plug-in with a descriptor. The plug-in directory holds
   libgreet.qa, and the module itself lies in .libs/ beside it. The module
   links against the helper module libtextutil, which is not on any path the
   host's loader searches: the descriptor lists it under dependency_libs,
   vemi opens it first, and the host's loader finds it already loaded. */
#include <stdio.h>

#include <vemi.h>

#include "plugin.h"
#include "textutil.h"

const char *QX_MODULE_SYMBOL(libgreet, plugin_about)(void) {
  return "a descriptor file whose module needs the helper module libtextutil";
}

int QX_MODULE_SYMBOL(libgreet, plugin_greet)(const char *who, char *out, size_t size) {
  char loud[64];
  return snprintf(out, size, "GREETINGS, %s! (in capitals by libtextutil)",
                  textutil_shout(who, loud, sizeof loud)) < 0;
}
