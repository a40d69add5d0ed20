/* A module that only the probes' run path finds. */
int runpath_plugin_answer(void) { return 42; }
