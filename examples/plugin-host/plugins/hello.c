/* A plain module file: hello.dll (the profile's module extension) in the
   plug-in directory, with no descriptor; its metadata comes from the macro. It is only ever loaded
   from its file, so it uses plain names: qx_dlsym finds them after the module-local names
   hello_QXX_plugin_about and hello_QXX_plugin_greet. */
#include <stdio.h>

#include <vemi.h>

#include "plugin.h"

QX_MODULE_METADATA(hello, "interface", PLUGIN_INTERFACE "/2");
QX_MODULE_METADATA(hello, "title", "Hello");

const char *plugin_about(void) { return "a plain module file, looked up by its plain names"; }

int plugin_greet(const char *who, char *out, size_t size) {
  return snprintf(out, size, "Hello, %s!", who) < 0;
}
