// The descriptor reader on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "location/descriptor_reader.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  std::FILE *file = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
  if (size == 0 || file == nullptr) {
    if (file != nullptr)
      std::fclose(file);
    return 0;
  }
  char *dlname = nullptr, *old_library = nullptr, *libdir = nullptr, *deps = nullptr;
  int installed = 1;
  vemi::parse_archive_descriptor(file, &dlname, &old_library, &libdir, &deps, &installed);
  std::fclose(file);
  if (installed != 0 && installed != 1)
    std::abort();
  std::free(dlname);
  std::free(old_library);
  std::free(libdir);
  std::free(deps);
  return 0;
}
