/* A helper DLL that beside_plugin imports, kept in the plug-in's directory. */
int beside_helper_value(void) { return 7; }
