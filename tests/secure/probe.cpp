// Run by the secure-execution test, once set-user-ID and once not: says
// whether the kernel marked it for secure execution, whether a module that
// only VEMI_LIBRARY_PATH leads to opened, and opens it so that VEMI_DEBUG
// has something to write.
#include <sys/auxv.h>

#include <cstdio>

#include "vemi.h"

int main() {
  std::printf("secure=%lu\n", getauxval(AT_SECURE));
  if (qx_dlinit() != 0)
    return 2;
  qx_dlhandle *h = qx_dlopenext("secure_probe_module");
  std::printf("opened=%s\n", h != nullptr ? "yes" : "no");
  if (h != nullptr)
    qx_dlclose(h);
  qx_dlexit();
  return 0;
}
