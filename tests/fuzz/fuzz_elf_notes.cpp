// The metadata note reader on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "readers/elf_notes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vemi::readers;
  MemorySource source(data, size);
  ElfFile elf(source);
  ReadFailure failure;
  Metadata metadata;
  if (!elf.open(failure) || !read_metadata_notes(elf, "mod", metadata, failure)) {
    if (!failure.failed() || std::strlen(failure.detail) == 0)
      std::abort(); // every failure says why
    return 0;
  }
  std::size_t bytes = 0;
  metadata.each([&](const char *key, const char *value) {
    bytes += std::strlen(key) + std::strlen(value);
    return 0;
  });
  if (bytes > size)
    std::abort(); // pairs come from the input only
  return 0;
}
