// The PE readers (headers, exports, imports, metadata notes) on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "readers/pe_tables.hpp"

namespace {
// Opens the input as a PE image held in memory, then runs the export walk, the import walk and the
// metadata note reader on it. A failure at any of these points aborts the run if it carries no
// reason.
int visit(const char *name, void *data) {
  auto *total = static_cast<std::size_t *>(data);
  *total += std::strlen(name) + 1;
  return 0;
}

// Every failure says why.
void check(const vemi::readers::ReadFailure &failure) {
  if (!failure.failed() || std::strlen(failure.detail) == 0)
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace vemi::readers;
  MemorySource source(data, size);
  PeFile pe(source);
  ReadFailure failure;
  if (!pe.open(failure)) {
    check(failure);
    return 0;
  }
  std::size_t total = 0;
  // Each reader gets its own failure record, so a reason left by one cannot pass for the reason of
  // the next.
  ReadFailure exports, imports, notes;
  if (walk_pe_exports(pe, "mod", visit, &total, exports) != 0)
    check(exports);
  if (walk_pe_imports(pe, visit, &total, imports) != 0)
    check(imports);
  Metadata metadata;
  if (!read_pe_metadata(pe, "mod", metadata, notes))
    check(notes);
  return 0;
}
