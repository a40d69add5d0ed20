/* Imports cycle_b, which imports it back. */
int cycle_b_value(void);
int cycle_a_value(void) { return 1; }
int cycle_a_calls(void) { return cycle_b_value(); }
