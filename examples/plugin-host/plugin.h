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

/* The interface a plug-in declares in its metadata, read before it is
   loaded: QX_MODULE_METADATA(name, "interface", PLUGIN_INTERFACE "/2"), or
   INTERFACE org.vemi.plugin-host/2 to vemi_add_module. The host takes
   version 2 only: a plug-in built for another one, or declaring none, is
   refused before any of its code runs. */
#define PLUGIN_INTERFACE "org.vemi.plugin-host"
#define PLUGIN_INTERFACE_VERSION 2

/* One line about the plug-in. */
typedef const char *plugin_about_fn(void);

/* Writes the plug-in's greeting for `who` into `out`, a buffer of `size`
   bytes; returns 0 when it did. */
typedef int plugin_greet_fn(const char *who, char *out, size_t size);

#endif
