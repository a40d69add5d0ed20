/* Opens the module named on the command line, calls its "answer" and checks
   that the module-local answer (42) was found. */
#include <stdio.h>
#include <string.h>

#include <vemi.h>

typedef int answer_fn(void);

static int fail(const char *what) {
  const char *error = qx_dlerror();
  fprintf(stderr, "%s failed: %s\n", what, error != NULL ? error : "(no message)");
  return 1;
}

int main(int argc, char **argv) {
  qx_dlhandle *module;
  void *symbol;
  answer_fn *answer;
  int value;

  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  if (strcmp(qx_dlversion(), QX_VERSION_STRING) != 0) {
    fprintf(stderr, "the library is %s, its header %s\n", qx_dlversion(), QX_VERSION_STRING);
    return 1;
  }
  if (qx_dlinit() != 0)
    return fail("qx_dlinit");
  module = qx_dlopen(argv[1]);
  if (module == NULL)
    return fail("qx_dlopen");
  symbol = qx_dlsym(module, "answer");
  if (symbol == NULL)
    return fail("qx_dlsym");
  memcpy(&answer, &symbol, sizeof answer);
  value = answer();
  if (value != 42) {
    fprintf(stderr, "answer() gave %d, not 42\n", value);
    return 1;
  }
  if (qx_dlclose(module) != 0)
    return fail("qx_dlclose");
  if (qx_dlexit() != 0)
    return fail("qx_dlexit");
  printf("vemi %d.%d.%d (%s): answer %d\n", VEMI_VERSION_MAJOR, VEMI_VERSION_MINOR,
         VEMI_VERSION_PATCH, QX_HOST_PROFILE, value);
  return 0;
}
