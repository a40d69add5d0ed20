/* A plain global name that alpha defines too. */
int helper(void) { return 2; }
