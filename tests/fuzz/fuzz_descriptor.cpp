// The descriptor reader on arbitrary bytes.
#include <algorithm>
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
  vemi::DescriptorValues values;
  vemi::DescriptorStop stop;
  const int failed = vemi::parse_archive_descriptor(file, values, &stop);
  std::fclose(file);
  // A reading that gave up says on which line; the bytes hold at least as
  // many line ends, less the line it stopped in.
  const auto lines = static_cast<std::size_t>(std::count(
      reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size, '\n'));
  if (failed != 0 ? stop.line == 0 || stop.line > lines + 1 : stop.line != 0)
    std::abort();
  return 0;
}
