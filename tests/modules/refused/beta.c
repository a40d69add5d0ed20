/*
 * Exports beta's answer by calling helper, which another source defines.
 */
#include <vemi.h>

int helper(void);

int QX_MODULE_SYMBOL(beta, answer)(void) { return helper(); }
