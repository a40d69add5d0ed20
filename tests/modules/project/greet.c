/* libgreet: needs libbase; one function and one data symbol, module-local. */
#include <vemi.h>

#include "base.h"

int QX_MODULE_SYMBOL(libgreet, hello)(void) { return base_twice(21); }

int QX_MODULE_SYMBOL(libgreet, counter) = 5;
