/*
 * Registers the preloaded symbols and exits with the call's result.
 */
#include "vemi_preloaded.h"

int main(void) { return qx_dlpreload_default(VEMI_PRELOADED_SYMBOLS); }
