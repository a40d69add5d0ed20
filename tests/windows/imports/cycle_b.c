/* Imports cycle_a, which imports it, and cycle_missing, which is nowhere. */
int cycle_a_value(void);
int cycle_missing_value(void);
int cycle_b_value(void) { return cycle_a_value() + cycle_missing_value(); }
