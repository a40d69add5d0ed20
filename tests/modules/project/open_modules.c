/* open_modules BASE MODULE_FILE: BASE names libgreet's descriptor without its
   extension, MODULE_FILE is the module file it must open. The module file
   alone does not open, as nothing else loads libbase; through the
   descriptor libbase opens first, and closing libgreet closes it again. */
#include "common.h"

int main(int argc, char **argv) {
  qx_dlhandle *greet;
  int_fn *hello;

  CHECK(argc == 3);
  CHECK(qx_dlinit() == 0);

  CHECK(qx_dlopen(argv[2]) == NULL);
  qx_dlerror();
  CHECK(open_module_named("libbase") == NULL);

  greet = qx_dlopenext(argv[1]);
  CHECK(greet != NULL);
  CHECK(strcmp(qx_dlgetinfo(greet)->filename, argv[2]) == 0);
  CHECK(strcmp(qx_dlgetinfo(greet)->name, "libgreet") == 0);
  CHECK(open_module_named("libbase") != NULL);
  hello = function(greet, "hello");
  CHECK(hello != NULL);
  CHECK(hello() == 42);

  CHECK(qx_dlclose(greet) == 0);
  CHECK(open_module_named("libbase") == NULL);
  CHECK(qx_dlexit() == 0);
  printf("opened %s through %s%s, with libbase first\n", argv[2], argv[1], QX_DESCRIPTOR_EXT);
  return 0;
}
