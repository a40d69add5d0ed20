/* A plug-in that imports the helper DLL lying beside it. */
int beside_helper_value(void);
int beside_plugin_value(void) { return 6 * beside_helper_value(); }
