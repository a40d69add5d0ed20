/* wave: an entry point named like libgreet's, a constant, a function of its
   own file only, and a thread-local counter: neither of the last two is in
   the table. */
#include <vemi.h>

QX_MODULE_METADATA(wave, "title", "Wave");
QX_MODULE_METADATA(wave, "interface", "org.vemi.demo/2");

static int seven(void) { return 7; }

int QX_MODULE_SYMBOL(wave, hello)(void) { return seven(); }

const char QX_MODULE_SYMBOL(wave, text)[] = "wave";

__thread int QX_MODULE_SYMBOL(wave, calls);
