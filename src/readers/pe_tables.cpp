#include "readers/pe_tables.hpp"

#include <cstring>

#include "readers/elf_notes.hpp"
#include "readers/name_set.hpp"

namespace vemi::readers {

namespace {

// The longest name read (an export or a DLL name); a longer one makes the
// file unreadable.
constexpr std::size_t longest_name = 64 * 1024;

// A table of the file found by its address: its offset and the bytes the
// file holds from there in its section.
struct Placed {
  std::uint64_t offset = 0, available = 0;
};

bool place(const PeFile &pe, std::uint64_t rva, std::uint64_t need, const char *what,
           Placed &placed, ReadFailure &failure) noexcept {
  if (!pe.file_offset(rva, placed.offset, placed.available)) {
    failure.set(ReadStatus::malformed, "the %s (address 0x%llx) lies in no section of the file",
                what, static_cast<unsigned long long>(rva));
    return false;
  }
  if (need > placed.available) {
    failure.set(ReadStatus::malformed,
                "the %s (address 0x%llx, %llu bytes) reaches past the end of its section", what,
                static_cast<unsigned long long>(rva), static_cast<unsigned long long>(need));
    return false;
  }
  return true;
}

// The NUL-ended name at `rva`, inside its section; null with `failure` set.
const char *name_at(const PeFile &pe, Window &strings, std::uint64_t rva, const char *what,
                    ReadFailure &failure) noexcept {
  Placed name;
  if (!place(pe, rva, 1, what, name, failure))
    return nullptr;
  return strings.string(name.offset, name.available, 0, failure);
}

} // namespace

namespace {

// The export directory's three tables, placed in the file.
struct ExportTables {
  PeDirectory directory;
  std::uint64_t functions = 0, names = 0;
  Placed function_table, name_table, ordinal_table;
};

// False with `failure` set when the directory or a table does not lie in
// the file: a count in the billions fails here, before anything is read or
// allocated for it.
bool place_export_tables(PeFile &pe, ExportTables &t, ReadFailure &failure) noexcept {
  Placed header;
  if (!place(pe, t.directory.rva, 40, "export directory", header, failure))
    return false;
  unsigned char d[40];
  if (!read_exact(pe.source(), header.offset, d, sizeof d, failure))
    return false;
  t.functions = le32(d + 20);
  t.names = le32(d + 24);
  return t.names == 0 ||
         (place(pe, le32(d + 28), 4 * t.functions, "export address table", t.function_table,
                failure) &&
          place(pe, le32(d + 32), 4 * t.names, "export name table", t.name_table, failure) &&
          place(pe, le32(d + 36), 2 * t.names, "export ordinal table", t.ordinal_table, failure));
}

// A window on each table, since the walk goes through all three in step.
struct ExportWindows {
  explicit ExportWindows(ReadSource &source) noexcept
      : names(source, 4096, 4096), ordinals(source, 4096, 4096), addresses(source, 4096, 4096),
        forwarders(source, 4096, longest_name) {}
  Window names, ordinals, addresses, forwarders;
};

// Reads the name's entry `i`: the address of its name, and whether a lookup
// finds it (false for an unused slot). False with `failure` set when the
// entry is broken.
bool read_export(PeFile &pe, const ExportTables &t, std::uint64_t i, ExportWindows &w,
                 std::uint64_t &name_rva, bool &found, ReadFailure &failure) noexcept {
  const unsigned char *r = w.names.get(t.name_table.offset + 4 * i, 4, failure);
  if (r == nullptr)
    return false;
  name_rva = le32(r);
  const unsigned char *o = w.ordinals.get(t.ordinal_table.offset + 2 * i, 2, failure);
  if (o == nullptr)
    return false;
  const std::uint64_t index = le16(o);
  if (index >= t.functions) {
    failure.set(ReadStatus::malformed,
                "export name %llu names function %llu of an address table of %llu",
                static_cast<unsigned long long>(i), static_cast<unsigned long long>(index),
                static_cast<unsigned long long>(t.functions));
    return false;
  }
  const unsigned char *a = w.addresses.get(t.function_table.offset + 4 * index, 4, failure);
  if (a == nullptr)
    return false;
  const std::uint64_t address = le32(a);
  found = address != 0; // 0: an unused slot, which no lookup finds
  // A forwarder names "DLL.function" inside the export directory: the
  // lookup follows it. The text must end there.
  return !(address >= t.directory.rva && address - t.directory.rva < t.directory.size &&
           name_at(pe, w.forwarders, address, "forwarder", failure) == nullptr);
}

} // namespace

int walk_pe_exports(PeFile &pe, const char *module_name, int (*visit)(const char *name, void *data),
                    void *data, ReadFailure &failure) noexcept {
  ExportTables t;
  t.directory = pe.directory(pe_export_directory);
  if (t.directory.present() && !place_export_tables(pe, t, failure))
    return -1;
  ExportWindows windows(pe.source());
  Window strings(pe.source(), 16 * 1024, longest_name), twins(pe.source(), 4096, longest_name);
  NameSet seen;
  const LocalNames local(module_name);
  for (std::uint64_t i = 0; i < t.names; ++i) {
    std::uint64_t name_rva = 0;
    bool found = false;
    if (!read_export(pe, t, i, windows, name_rva, found, failure))
      return -1;
    if (!found)
      continue;
    Placed where;
    if (!place(pe, name_rva, 1, "export name", where, failure))
      return -1;
    const char *text = strings.string(where.offset, where.available, 0, failure);
    if (text == nullptr)
      return -1;
    const std::size_t skip = local.skip(text);
    bool fresh = false;
    if (!seen.insert(text + skip, where.offset, skip, twins, 0, pe.size(), fresh, failure))
      return -1;
    if (!fresh)
      continue;
    if (int result = visit(text + skip, data))
      return result;
  }
  return pe.finish(failure) ? 0 : -1;
}

int walk_pe_imports(PeFile &pe, int (*visit)(const char *dll, void *data), void *data,
                    ReadFailure &failure) noexcept {
  const PeDirectory directory = pe.directory(pe_import_directory);
  if (!directory.present())
    return pe.finish(failure) ? 0 : -1;
  Placed table;
  if (!place(pe, directory.rva, 20, "import directory", table, failure))
    return -1;
  Window entries(pe.source(), 4096, 4096), strings(pe.source(), 4096, longest_name);
  // The list ends with an entry of neither name nor address table; it may
  // not run past its section.
  for (std::uint64_t at = 0;; at += 20) {
    if (table.available - at < 20) {
      failure.set(ReadStatus::malformed,
                  "the import directory (address 0x%x) does not end inside its section",
                  directory.rva);
      return -1;
    }
    const unsigned char *e = entries.get(table.offset + at, 20, failure);
    if (e == nullptr)
      return -1;
    const std::uint32_t name = le32(e + 12), thunks = le32(e + 16);
    if (name == 0 && thunks == 0)
      break;
    const char *dll = name_at(pe, strings, name, "name of an imported DLL", failure);
    if (dll == nullptr)
      return -1;
    if (dll[0] == '\0') {
      failure.set(ReadStatus::malformed, "an imported DLL has an empty name");
      return -1;
    }
    if (int result = visit(dll, data))
      return result;
  }
  return pe.finish(failure) ? 0 : -1;
}

bool read_pe_metadata(PeFile &pe, const char *module_name, Metadata &out,
                      ReadFailure &failure) noexcept {
  Window window(pe.source(), 4096, longest_note + 64);
  for (std::size_t i = 0; i < pe.section_count(); ++i) {
    const PeSection &section = pe.section(i);
    if (std::strcmp(section.name, pe_metadata_section) != 0)
      continue;
    std::uint64_t size = section.raw_size;
    if (section.virtual_size != 0 && section.virtual_size < size)
      size = section.virtual_size;
    if (!in_file(section.raw_offset, size, pe.size())) {
      failure.set(ReadStatus::malformed,
                  "the section %s (offset %u, %llu bytes) reaches past the end of the file",
                  pe_metadata_section, section.raw_offset, static_cast<unsigned long long>(size));
      return false;
    }
    const NoteArea area{section.raw_offset, size, 4, false, true};
    if (!read_notes(window, area, module_name, out, failure))
      return false;
  }
  return pe.finish(failure);
}

} // namespace vemi::readers
