// Writes small PE images (PE32 or PE32+) with an export directory, an import
// directory and a ".qxmeta" section of metadata notes, for the readers' tests
// and the fuzz corpus. The tables lie in one section ".rdata" at address
// 0x1000 (file offset 0x200); the notes in ".qxmeta" behind it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_builder {

// An export's position in the list is also its index in the function table and its stored ordinal.
struct Export {
  std::string name;
  std::string forward_to; // "DLL.function" for a forwarder, else empty
};

struct Spec {
  bool is64 = true;
  std::vector<Export> exports;
  std::vector<std::string> imports;
  // build joins these bytes without adding headers; metadata_note returns a complete note that
  // fits here.
  std::vector<std::string> notes;    // descriptions of metadata notes (module, key, value)
  bool metadata_virtual_size = true; // false: 0, so that the padded raw size counts
};

// Where the builder put things (file offsets), for tests that break them.
struct Layout {
  std::uint64_t coff = 0, optional = 0, directories = 0, sections = 0;
  std::uint64_t rdata = 0, rdata_size = 0, export_directory = 0, name_table = 0, ordinal_table = 0,
                function_table = 0, import_directory = 0, import_end = 0, metadata = 0,
                metadata_size = 0;
  // An address, unlike the file offsets above. Subtract it and add 0x200 to get from an address in
  // .rdata to the file: 0x1028 lies at 0x228.
  std::uint32_t rdata_rva = 0x1000;
};

// Writes little-endian and grows the buffer with zeros when the value ends past it.
inline void put(std::vector<std::uint8_t> &bytes, std::uint64_t at, std::uint64_t value, int size) {
  if (bytes.size() < at + size)
    bytes.resize(at + size);
  for (int i = 0; i < size; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Builds one whole note: three 4-byte words, the owner padded to 8 bytes, then the description.
inline std::string metadata_note(const std::string &module, const std::string &key,
                                 const std::string &value) {
  const std::string desc = module + '\0' + key + '\0' + value + '\0';
  std::string note(12, '\0');
  auto word = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      note[at + i] = static_cast<char>(v >> (8 * i));
  };
  // The owner's length is 5, "vemi" and its NUL, although 8 bytes are stored; the description's
  // length likewise leaves out its padding.
  word(0, 5);
  word(4, static_cast<std::uint32_t>(desc.size()));
  word(8, 1);
  note += std::string("vemi\0\0\0\0", 8);
  note += desc;
  // Rounds up to a multiple of 4 so that a note appended after this one starts aligned.
  note.resize((note.size() + 3) / 4 * 4, '\0');
  return note;
}

// Fills the headers in b while .rdata and the notes grow in r and m, which are padded and appended
// at the end. Offsets within r therefore need 0x200 added for the file, or the section's address
// for the image.
inline std::vector<std::uint8_t> build(const Spec &s, Layout *out = nullptr) {
  Layout l;
  // All headers fit in this block: for PE32+ the section table starts at 0x148 and its two 40-byte
  // entries end at 0x198.
  std::vector<std::uint8_t> b(0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put(b, 0x3c, 0x40, 4);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  l.coff = 0x44;
  // The 16 directories take 128 bytes after a fixed part of 112 bytes in PE32+ or 96 in PE32.
  const std::uint32_t optional_size = s.is64 ? 240 : 224;
  put(b, l.coff, s.is64 ? 0x8664 : 0x14c, 2);
  put(b, l.coff + 2, 2, 2); // sections
  put(b, l.coff + 16, optional_size, 2);
  put(b, l.coff + 18, 0x2022, 2); // a DLL
  l.optional = l.coff + 20;
  put(b, l.optional, s.is64 ? 0x20b : 0x10b, 2);
  put(b, l.optional + 32, 0x1000, 4); // section alignment
  put(b, l.optional + 36, 0x200, 4);  // file alignment
  put(b, l.optional + 56, 0x4000, 4); // size of image
  put(b, l.optional + 60, 0x200, 4);  // size of headers
  const std::uint64_t count_at = l.optional + (s.is64 ? 108 : 92);
  put(b, count_at, 16, 4);
  l.directories = count_at + 4;
  l.sections = l.optional + optional_size;

  // .rdata: the export directory with its tables and names, then the
  // imported DLLs' names, then the import directory, last.
  std::vector<std::uint8_t> r;
  const std::uint32_t base = l.rdata_rva;
  // Returns an offset rather than a pointer, since a later resize may move the bytes.
  auto at = [&](std::size_t n) {
    const std::size_t here = r.size();
    r.resize(here + n, 0);
    return here;
  };
  auto text = [&](const std::string &t) {
    const std::size_t here = at(t.size() + 1);
    std::memcpy(&r[here], t.data(), t.size());
    return here;
  };
  std::uint64_t export_rva = 0, export_size = 0;
  if (!s.exports.empty()) {
    const std::size_t n = s.exports.size();
    // The declarators run left to right, so the tables lie in this order. For two exports they
    // start at 0, 40, 48 and 56, and the names follow at 60.
    const std::size_t dir = at(40), functions = at(4 * n), names = at(4 * n), ordinals = at(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t name = text(s.exports[i].name);
      put(r, names + 4 * i, base + name, 4);
      put(r, ordinals + 2 * i, i, 2);
      // A placeholder address outside .rdata; forwarders replace it in the next loop.
      put(r, functions + 4 * i, 0x3000 + 16 * i, 4);
    }
    // Forwarder strings must be added before export_size is taken: a function address inside the
    // export directory's range is what marks a forwarder.
    for (std::size_t i = 0; i < n; ++i)
      if (!s.exports[i].forward_to.empty())
        put(r, functions + 4 * i, base + text(s.exports[i].forward_to), 4);
    put(r, dir + 20, n, 4);
    put(r, dir + 24, n, 4);
    put(r, dir + 28, base + functions, 4);
    put(r, dir + 32, base + names, 4);
    put(r, dir + 36, base + ordinals, 4);
    export_rva = base + dir;
    export_size = r.size() - dir;
    l.export_directory = 0x200 + dir;
    l.function_table = 0x200 + functions;
    l.name_table = 0x200 + names;
    l.ordinal_table = 0x200 + ordinals;
  }
  std::vector<std::size_t> dll_names;
  for (const std::string &dll : s.imports)
    dll_names.push_back(text(dll));
  std::uint64_t import_rva = 0;
  if (!s.imports.empty()) {
    while (r.size() % 4 != 0)
      r.push_back(0);
    // One descriptor more than there are imports; the last stays zero and ends the list.
    const std::size_t dir = at(20 * (s.imports.size() + 1));
    for (std::size_t i = 0; i < s.imports.size(); ++i) {
      put(r, dir + 20 * i + 12, base + dll_names[i], 4);
      put(r, dir + 20 * i + 16, 0x3800 + 8 * i, 4); // the address table, not read
    }
    import_rva = base + dir;
    l.import_directory = 0x200 + dir;
    // Nothing follows the import directory in .rdata, so this is also where the section's unpadded
    // data ends.
    l.import_end = 0x200 + r.size();
  }
  l.rdata = 0x200;
  l.rdata_size = r.size();
  put(b, l.directories + 0, export_rva, 4);
  put(b, l.directories + 4, export_size, 4);
  put(b, l.directories + 8, import_rva, 4);
  put(b, l.directories + 12, 20 * (s.imports.size() + 1), 4);

  std::vector<std::uint8_t> m;
  for (const std::string &note : s.notes)
    m.insert(m.end(), note.begin(), note.end());
  const std::size_t metadata_bytes = m.size();

  // Rounds up to the file alignment: 0x201 becomes 0x400. An empty section is passed as 1 so that
  // it still takes 0x200 bytes.
  auto padded = [](std::size_t n) { return (n + 0x1ff) / 0x200 * 0x200; };
  const std::size_t rdata_raw = padded(r.size() == 0 ? 1 : r.size());
  l.metadata = 0x200 + rdata_raw;
  l.metadata_size = metadata_bytes;
  const std::size_t metadata_raw = padded(metadata_bytes == 0 ? 1 : metadata_bytes);

  auto section = [&](int i, const char *name, std::uint32_t virtual_size, std::uint32_t rva,
                     std::uint32_t raw_size, std::uint32_t raw_offset) {
    const std::uint64_t e = l.sections + 40 * i;
    std::memcpy(&b[e], name, std::strlen(name));
    put(b, e + 8, virtual_size, 4);
    put(b, e + 12, rva, 4);
    put(b, e + 16, raw_size, 4);
    put(b, e + 20, raw_offset, 4);
  };
  section(0, ".rdata", static_cast<std::uint32_t>(r.size()), base,
          static_cast<std::uint32_t>(rdata_raw), 0x200);
  // The address is the first 0x1000 boundary past .rdata's data: 0x300 bytes put this section at
  // 0x2000.
  section(1, ".qxmeta", s.metadata_virtual_size ? static_cast<std::uint32_t>(metadata_bytes) : 0,
          base + 0x1000 * static_cast<std::uint32_t>(r.size() / 0x1000 + 1),
          static_cast<std::uint32_t>(metadata_raw), static_cast<std::uint32_t>(l.metadata));
  // Padding comes last because the section headers above need the unpadded sizes.
  r.resize(rdata_raw, 0);
  m.resize(metadata_raw, 0);
  b.insert(b.end(), r.begin(), r.end());
  b.insert(b.end(), m.begin(), m.end());
  if (out != nullptr)
    *out = l;
  return b;
}

} // namespace pe_builder
