/* A module with nothing to it, for the cases that are refused before it matters. */
int plain_value(void) { return 1; }
