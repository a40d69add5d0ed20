// Windows starts no program with privileges its environment's owner lacks:
// there is no set-user-ID, so the environment is always the program's own.
#include "host/host.hpp"

#include <cstdlib>

namespace vemi {

bool secure_execution() noexcept { return false; }

const char *trusted_environment(const char *name) noexcept { return std::getenv(name); }

} // namespace vemi
