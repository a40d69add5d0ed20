/* libbase: a module that libgreet links against. */
#include "base.h"

int base_twice(int value) { return 2 * value; }
