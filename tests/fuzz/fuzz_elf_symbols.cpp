// The dynamic symbol reader, with its version tables, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "readers/elf_symbols.hpp"

namespace {
int visit(const char *name, void *data) {
  auto *total = static_cast<std::size_t *>(data);
  *total += std::strlen(name) + 1;
  return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vemi::readers;
  MemorySource source(data, size);
  ElfFile elf(source);
  ReadFailure failure;
  std::size_t total = 0;
  if (!elf.open(failure) || walk_dynamic_symbols(elf, "mod", visit, &total, failure) != 0) {
    if (!failure.failed() || std::strlen(failure.detail) == 0)
      std::abort(); // every failure says why
  }
  return 0;
}
