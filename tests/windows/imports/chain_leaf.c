/* The last of three DLLs that import one another: top, mid, leaf. */
int chain_leaf_value(void) { return 4; }
