// The dependency list of a descriptor, through a real open: the input becomes
// the dependency_libs value of a descriptor whose module is a fixture.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

struct Setup {
  vemi_test::TempDir dir;
  std::string descriptor;
  Setup() {
    qx_dlinit();
    dir.copy(vemi_test::fixture("fixture_a"), std::string("fixture_a") + QX_MODULE_EXT);
    descriptor = dir / (std::string("libfuzz") + QX_DESCRIPTOR_EXT);
  }
  ~Setup() { qx_dlexit(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static Setup setup;
  std::string deps;
  for (std::size_t i = 0; i < size && i < 512; ++i) {
    char c = static_cast<char>(data[i]);
    // Keep the value on one line and inside its quotes; keep the tokens from
    // naming real system libraries by absolute path.
    if (c == '\n' || c == '\'' || c == '\0' || c == '/')
      c = ' ';
    deps += c;
  }
  std::ofstream(setup.descriptor, std::ios::trunc) << "dlname='fixture_a" << QX_MODULE_EXT << "'\n"
                                                   << "installed=no\n"
                                                   << "dependency_libs='" << deps << "'\n";
  const char *before = qx_dlgetsearchpath();
  std::string kept = before != nullptr ? before : "";
  qx_dlhandle *handle = qx_dlopen(setup.descriptor.c_str());
  if (handle == nullptr)
    std::abort(); // the module itself is always there
  const qx_dlinfo *info = qx_dlgetinfo(handle);
  if (info == nullptr || info->ref_count != 1)
    std::abort();
  qx_dlclose(handle);
  qx_dlsetsearchpath(nullptr);
  qx_dlerror();
  return 0;
}
