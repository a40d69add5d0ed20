// Windows' loader has no configuration file of search directories.
#include "location/loader_config.hpp"

namespace vemi {

int read_loader_config(const char *, const char *, char **) noexcept { return 1; }

} // namespace vemi
