#include "location/versioned_name.hpp"

#include "vemi.h"

namespace vemi {

std::size_t versioned_module_stem(std::string_view base_name) noexcept {
#ifdef QX_HOST_PROFILE_NATIVE
  constexpr std::string_view extension = QX_MODULE_EXT;
  std::size_t end = base_name.size();
  bool versioned = false;
  for (;;) {
    std::size_t start = end;
    while (start > 0 && base_name[start - 1] >= '0' && base_name[start - 1] <= '9')
      --start;
    if (start == end || start == 0 || base_name[start - 1] != '.')
      break;
    end = start - 1;
    versioned = true;
  }
  // A run that is not led by '.' ("libfoo.so.1a" ends in no run at all) makes
  // the name no versioned one.
  if (!versioned || end != base_name.find_last_not_of("0123456789.") + 1)
    return 0;
  const std::string_view rest = base_name.substr(0, end);
  if (rest.size() <= extension.size() || rest.substr(rest.size() - extension.size()) != extension)
    return 0;
  return rest.size() - extension.size();
#else
  (void)base_name;
  return 0;
#endif
}

} // namespace vemi
