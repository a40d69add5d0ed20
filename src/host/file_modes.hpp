// The file type bits of stat that not every host defines.
#pragma once

#include <sys/stat.h>

namespace vemi {

// A socket; a host whose file system holds none never reports it.
#ifdef S_IFSOCK
inline constexpr unsigned host_socket_type = S_IFSOCK;
#else
inline constexpr unsigned host_socket_type = 0140000;
#endif

} // namespace vemi
