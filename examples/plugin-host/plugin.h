/* What a plug-in of plugin-host provides: two entry points.

   A plug-in defines them under its module-local names, written with
   QX_MODULE_SYMBOL, so that one source serves as a module file and as a
   preloaded module linked into the host, where several plug-ins share one
   symbol name space:

     const char *QX_MODULE_SYMBOL(libgreet, plugin_about)(void) { ... }

   qx_dlsym asks for the module-local name first and then for the plain
   name, so a plug-in that is only ever a module file may use plain names. */
#ifndef PLUGIN_HOST_PLUGIN_H
#define PLUGIN_HOST_PLUGIN_H

#include <stddef.h>

/* One line about the plug-in. */
typedef const char *plugin_about_fn(void);

/* Writes the plug-in's greeting for `who` into `out`, a buffer of `size`
   bytes; returns 0 when it did. */
typedef int plugin_greet_fn(const char *who, char *out, size_t size);

#endif
