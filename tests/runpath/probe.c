/* Opens the bare name it is given with qx_dlopen and says which file opened,
   or why none did, and whether the process runs in secure execution. */
#include <stdio.h>
#include <sys/auxv.h>

#include <vemi.h>

int main(int argc, char **argv) {
  qx_dlhandle *handle;
  if (argc != 2)
    return 2;
  printf("secure execution: %s\n", getauxval(AT_SECURE) != 0 ? "yes" : "no");
  if (qx_dlinit() != 0)
    return 3;
  handle = qx_dlopen(argv[1]);
  if (handle == NULL) {
    const char *error = qx_dlerror();
    const char *detail = qx_dlerror_detail();
    printf("not opened: %s\n", error != NULL ? error : "(no message)");
    printf("detail:\n%s\n", detail != NULL ? detail : "(none)");
    qx_dlexit();
    return 1;
  }
  printf("opened: %s\n", qx_dlgetinfo(handle)->filename);
  qx_dlclose(handle);
  return qx_dlexit() == 0 ? 0 : 3;
}
