/* show_metadata FILE...: the metadata pairs that each module file declares,
   read without loading it, one "key=value" line each. */
#include "common.h"

static int show(int kind, const char *key, const char *value, void *data) {
  (void)data;
  if (kind == QX_INSPECT_METADATA)
    printf("%s=%s\n", key, value);
  return 0;
}

int main(int argc, char **argv) {
  int i;
  CHECK(qx_dlinit() == 0);
  for (i = 1; i < argc; ++i)
    CHECK(qx_dlinspect(argv[i], NULL, show, NULL) == 0);
  CHECK(qx_dlexit() == 0);
  return 0;
}
