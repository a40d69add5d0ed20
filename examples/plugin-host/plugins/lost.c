/* A plug-in with a function it cannot resolve: lost_helper is declared but
   defined nowhere. Opened lazily it would load, and the host would die at the
   first call of lost_helper; the host opens with immediate binding, so it is
   refused at the open, with the name of the symbol. */
#include <stdio.h>

#include <vemi.h>

#include "plugin.h"

QX_MODULE_METADATA(lost, "interface", PLUGIN_INTERFACE "/2");
QX_MODULE_METADATA(lost, "title", "Lost");

int lost_helper(void);

const char *plugin_about(void) { return "a plug-in with an unresolved function"; }

int plugin_greet(const char *who, char *out, size_t size) {
  return snprintf(out, size, "%d %s", lost_helper(), who) < 0;
}
