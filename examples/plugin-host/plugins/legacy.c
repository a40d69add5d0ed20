/* legacy: a plug-in built for version 1 of the host's interface. The host
   reads its metadata, sees the mismatch and refuses it before it is loaded:
   the constructor below, which would announce itself, never runs. */
#include <stdio.h>

#include <vemi.h>

#include "plugin.h"

QX_MODULE_METADATA(legacy, "interface", PLUGIN_INTERFACE "/1");
QX_MODULE_METADATA(legacy, "title", "Legacy (built for the old interface)");

__attribute__((constructor)) static void announce(void) {
  printf("    legacy: my constructor ran, so the host loaded me after all\n");
}

const char *plugin_about(void) { return "a plug-in of the old interface"; }

int plugin_greet(const char *who, char *out, size_t size) {
  return snprintf(out, size, "Greetings of old, %s.", who) < 0;
}
