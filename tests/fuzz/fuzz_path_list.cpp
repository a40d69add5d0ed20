// Path-list normalisation and the user search path calls on arbitrary text.
// The input is split at the first two NUL bytes: a path list, a directory
// and one byte that picks an insert position.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "location/path_list.hpp"
#include "state.hpp"

namespace {

std::string field(const char *&p, const char *end) {
  const char *stop =
      static_cast<const char *>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
  if (stop == nullptr)
    stop = end;
  std::string out(p, stop);
  p = stop < end ? stop + 1 : end;
  return out;
}

void check_normal_form(const char *s) {
  std::size_t n = std::strlen(s);
  if (n > 0 && (s[0] == ':' || s[n - 1] == '/'))
    std::abort();
  for (std::size_t i = 0; i + 1 < n; ++i)
    if ((s[i] == '/' && s[i + 1] == '/') || (s[i] == '/' && s[i + 1] == ':'))
      std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = p + size;
  std::string path = field(p, end);
  std::string dir = field(p, end);
  unsigned pick = p < end ? static_cast<unsigned char>(*p) : 0;

  if (!path.empty()) {
    if (const vemi::owned_str canonical = vemi::canonicalize_path(path.c_str())) {
      if (std::strlen(canonical.get()) > path.size())
        std::abort();
      check_normal_form(canonical.get());
    }
  }

  qx_dlsetsearchpath(path.c_str());
  qx_dladdsearchdir(dir.c_str());
  if (const char *now = qx_dlgetsearchpath()) {
    std::size_t n = std::strlen(now);
    const char *before = n > 0 ? now + pick % (n + 1) : now;
    qx_dlinsertsearchdir(before, dir.c_str());
  } else {
    qx_dlinsertsearchdir(nullptr, dir.c_str());
  }
  qx_dlinsertsearchdir(reinterpret_cast<const char *>(data), dir.c_str()); // not in the path
  qx_dlsetsearchpath(nullptr);
  qx_dlerror();
  return 0;
}
