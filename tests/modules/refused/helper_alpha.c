/* A plain global name that beta defines too. */
int helper(void) { return 1; }
