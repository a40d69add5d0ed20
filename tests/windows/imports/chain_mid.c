/* Imported by chain_top; imports chain_leaf. */
int chain_leaf_value(void);
int chain_mid_value(void) { return chain_leaf_value() + 1; }
