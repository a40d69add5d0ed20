/*
 * Exports an answer that only passes on what helper returns.
 */
#include <vemi.h>

int helper(void);

int QX_MODULE_SYMBOL(alpha, answer)(void) { return helper(); }
