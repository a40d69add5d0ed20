// Windows' loader has no configuration file of search directories.
#include "location/loader_config.hpp"

namespace vemi {

BuiltPathList read_loader_config(const char *, const char *) noexcept { return BuiltPathList{}; }

} // namespace vemi
