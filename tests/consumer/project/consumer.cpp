// The C++ twin of consumer.c: the public header used from C++.
#include <cstdio>
#include <string>

#include <vemi.h>

namespace {

int fail(const std::string &what) {
  const char *error = qx_dlerror();
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), error != nullptr ? error : "(no message)");
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  if (qx_dlinit() != 0)
    return fail("qx_dlinit");
  qx_dlhandle *module = qx_dlopen(argv[1]);
  if (module == nullptr)
    return fail("qx_dlopen");
  void *symbol = qx_dlsym(module, "answer");
  if (symbol == nullptr)
    return fail("qx_dlsym");
  auto answer = reinterpret_cast<int (*)()>(symbol);
  int value = answer();
  if (value != 42) {
    std::fprintf(stderr, "answer() gave %d, not 42\n", value);
    return 1;
  }
  if (qx_dlclose(module) != 0)
    return fail("qx_dlclose");
  if (qx_dlexit() != 0)
    return fail("qx_dlexit");
  std::printf("vemi %d.%d.%d (%s): answer %d\n", VEMI_VERSION_MAJOR, VEMI_VERSION_MINOR,
              VEMI_VERSION_PATCH, QX_HOST_PROFILE, value);
  return 0;
}
