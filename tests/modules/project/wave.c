/* wave: an entry point named like libgreet's, a constant, and a function of
   its own file only, which no table may list. */
#include <vemi.h>

static int seven(void) { return 7; }

int QX_MODULE_SYMBOL(wave, hello)(void) { return seven(); }

const char QX_MODULE_SYMBOL(wave, text)[] = "wave";
