/* A plug-in whose import imports another DLL. */
int chain_mid_value(void);
int chain_top_value(void) { return 10 * chain_mid_value(); }
