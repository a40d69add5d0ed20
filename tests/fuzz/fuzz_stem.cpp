// The stem rule of the enumeration against a plain restatement of it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "location/enumeration.hpp"

namespace {

// Works out the stem length a second way and aborts when module_stem_length disagrees, for the
// input up to its first NUL.
bool version_char(char c) { return c == '.' || (c >= '0' && c <= '9'); }

std::size_t reference_stem(const std::string &n) {
  std::size_t L = n.size();
  std::size_t p = L;
  while (p > 1 && version_char(n[p - 1]))
    --p;
  std::size_t cut = L;
  // For "libm.so.6" the version tail starts at p = 7, and the scan back from there finds the dot
  // at 4, so the stem is "libm".
  if (p < L && n[p] == '.') {
    cut = p;
    for (std::size_t i = p; i-- > 1;)
      if (n[i] == '.') {
        cut = i;
        break;
      }
    return cut;
  }
  // The scan stops at index 1, so a leading dot never cuts: ".so" keeps its length of 3.
  for (std::size_t i = L; i-- > 1;)
    if (n[i] == '.')
      return i;
  return L;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.substr(0, name.find('\0'));
  if (name.empty())
    return 0;
  if (vemi::module_stem_length(name.c_str(), name.size()) != reference_stem(name))
    std::abort();
  return 0;
}
