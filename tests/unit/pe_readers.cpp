// The PE readers on images written by the test (a PE file is bytes on any
// host): exports, imports and metadata notes, and bad input of every kind;
// and, where a cross build for Windows left its DLLs, every one of them read
// as objdump reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pe_builder.hpp"
#include "readers/pe_tables.hpp"

using namespace vemi::readers;

namespace {

// The defaults describe an image that did not open: no names, no pairs, and `all()` false. Once it
// opens, `all()` also needs both walks to return 0 and the metadata to read, so a failure in one
// part is enough to make it false, even when the other lists were filled.
struct Read {
  bool opened = false;
  int exports_result = 0, imports_result = 0;
  bool metadata_ok = false;
  std::vector<std::string> exports, imports, pairs;
  ReadFailure failure;
  // True when every part read.
  bool all() const { return opened && exports_result == 0 && imports_result == 0 && metadata_ok; }
};

// `data` must be the vector that receives the names. Each name is copied, so nothing here depends
// on how long the reader keeps its text. Returning 0 lets the walk go on; a nonzero result would
// end it and show up as the walk's own result.
int collect(const char *name, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(name);
  return 0;
}

// Each part with a fresh failure, so that each says what broke it.
Read read_all(ReadSource &source, const char *module = "mod") {
  Read out;
  // The walks need an opened file, so a failed `open` returns at once with its reason in
  // `out.failure` and the results at their defaults.
  PeFile pe(source);
  out.opened = pe.open(out.failure);
  if (!out.opened)
    return out;
  ReadFailure exports, imports, metadata;
  out.exports_result = walk_pe_exports(pe, module, collect, &out.exports, exports);
  out.imports_result = walk_pe_imports(pe, collect, &out.imports, imports);
  Metadata pairs;
  // A null module goes to the export walk unchanged, while the metadata reader gets an empty name
  // in its place.
  out.metadata_ok = read_pe_metadata(pe, module != nullptr ? module : "", pairs, metadata);
  pairs.each([&](const char *k, const char *v) {
    out.pairs.push_back(std::string(k) + "=" + v);
    return 0;
  });
  // The first failure in the order exports, imports, metadata is kept. If exports and metadata
  // both fail, the detail reported is that of the exports.
  for (const ReadFailure *f : {&exports, &imports, &metadata})
    if (f->failed() && !out.failure.failed())
      out.failure = *f;
  return out;
}

// The source is given a pointer and a size, so `image` has to live until the read is done. The
// returned lists hold copies and may outlive it.
Read read_all(const std::vector<std::uint8_t> &image, const char *module = "mod") {
  MemorySource source(image.data(), image.size());
  return read_all(source, module);
}

// The fixture behind most tests here, written for a module called "mod". The three expected lists
// below mirror it, so a change to a name, a note or their order has to be made in both places.
pe_builder::Spec rich_spec() {
  pe_builder::Spec s;
  s.exports = {{"alpha", ""},
               {"mod_QXX_entry", ""}, // module-local: reported as "entry" ...
               {"entry", ""},         // ... once, though it exists plainly as well
               {"other_QXX_entry", ""},
               {"forwarded", "KERNEL32.GetTickCount"},
               {"omega", ""}};
  s.imports = {"KERNEL32.dll", "helper.dll", "msvcrt.dll"};
  s.notes = {pe_builder::metadata_note("mod", "title", "A codec"),
             pe_builder::metadata_note("other", "title", "not ours"),
             pe_builder::metadata_note("mod", "interface", "org.x/3"),
             pe_builder::metadata_note("mod", "empty", "")};
  return s;
}

// Six exports go in and five come out: `mod_QXX_entry` loses its prefix and then coincides with
// the plain `entry`. The prefix of another module stays part of the name, and a forwarded export
// is listed under its own name, not its target's.
const std::vector<std::string> rich_exports = {"alpha", "entry", "other_QXX_entry", "forwarded",
                                               "omega"};
const std::vector<std::string> rich_imports = {"KERNEL32.dll", "helper.dll", "msvcrt.dll"};
// The note of "other" is absent, and a note with an empty value is still a pair: `read_all` joins
// key, '=' and value, which gives "empty=".
const std::vector<std::string> rich_pairs = {"title=A codec", "interface=org.x/3", "empty="};

} // namespace

TEST(PeReaders, ExportsImportsAndMetadataOfBothFormats) {
  for (bool is64 : {true, false})
    for (bool virtual_size : {true, false}) {
      SCOPED_TRACE(std::string(is64 ? "PE32+" : "PE32") +
                   (virtual_size ? "" : ", metadata section of raw size only"));
      pe_builder::Spec s = rich_spec();
      s.is64 = is64;
      s.metadata_virtual_size = virtual_size;
      const Read r = read_all(pe_builder::build(s));
      ASSERT_TRUE(r.all()) << r.failure.detail;
      EXPECT_EQ(r.exports, rich_exports);
      EXPECT_EQ(r.imports, rich_imports);
      EXPECT_EQ(r.pairs, rich_pairs);
      // The same image read for another module must give that module's note alone, which shows
      // that the notes are chosen by the name passed in and not by their place.
      const Read other = read_all(pe_builder::build(s), "other");
      EXPECT_EQ(other.pairs, (std::vector<std::string>{"title=not ours"}));
    }
}

// Absent tables are a success with empty lists, not a failure; `all()` has to hold before the
// lists are looked at.
TEST(PeReaders, AnImageWithoutTablesListsNothing) {
  const Read r = read_all(pe_builder::build(pe_builder::Spec{}));
  ASSERT_TRUE(r.all()) << r.failure.detail;
  EXPECT_TRUE(r.exports.empty());
  EXPECT_TRUE(r.imports.empty());
  EXPECT_TRUE(r.pairs.empty());
}

TEST(PeReaders, CallbackResultStopsTheWalks) {
  const auto image = pe_builder::build(rich_spec());
  MemorySource source(image.data(), image.size());
  PeFile pe(source);
  ReadFailure failure;
  ASSERT_TRUE(pe.open(failure));
  // Counts its calls through `data` and returns 42 on the third. The walk must hand that value
  // back, and a count still at 3 shows that no call followed; the five exports leave names over
  // that a walk running on would reach.
  auto third = [](const char *, void *data) { return ++*static_cast<int *>(data) == 3 ? 42 : 0; };
  int seen = 0;
  EXPECT_EQ(walk_pe_exports(pe, "mod", third, &seen, failure), 42);
  EXPECT_EQ(seen, 3);
  seen = 0;
  EXPECT_EQ(walk_pe_imports(pe, third, &seen, failure), 42);
  EXPECT_EQ(seen, 3);
}

// Each case breaks one thing; each must end in an error with a detail, and
// none may read outside the image (the sanitizers watch).
TEST(PeReaders, BadInputIsAnErrorWithADetail) {
  using pe_builder::Layout;
  using Bytes = std::vector<std::uint8_t>;
  // The patches capture nothing, so they fit a plain function pointer. Offsets come from the
  // `Layout` filled in by the build, which keeps the cases valid when the fixture's contents move.
  struct Case {
    const char *what;
    void (*patch)(Bytes &b, const Layout &l);
  };
  const Case cases[] = {
      {"not MZ", [](Bytes &b, const Layout &) { b[1] = 'X'; }},
      {"PE header past the end",
       [](Bytes &b, const Layout &) { pe_builder::put(b, 0x3c, 0x7fffffff, 4); }},
      {"no PE signature", [](Bytes &b, const Layout &) { b[0x41] = 'X'; }},
      {"more sections than the loader takes",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.coff + 2, 97, 2); }},
      {"optional header past the end",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.coff + 16, 0xfff0, 2); }},
      {"section table past the end",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.coff + 2, 90, 2); }},
      {"an optional header too short",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.coff + 16, 8, 2); }},
      {"unknown optional header magic",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.optional, 0x30b, 2); }},
      {"export directory at an address in no section",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.directories, 0x900000, 4); }},
      {"import directory at an address in no section",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.directories + 8, 0x900000, 4); }},
      {"section data past the end of the file",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.sections + 20, 0x7fff0000, 4); }},
      {"names in the billions",
       [](Bytes &b, const Layout &l) {
         // 3000000000 fits an unsigned 32-bit field but not a signed one, and at four bytes an
         // entry it makes 12000000000 bytes, which 32-bit arithmetic would wrap to 3410065408.
         pe_builder::put(b, l.export_directory + 24, 3000000000u, 4);
       }},
      {"functions in the billions",
       [](Bytes &b, const Layout &l) {
         pe_builder::put(b, l.export_directory + 20, 3000000000u, 4);
       }},
      {"name table past its section",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.export_directory + 32, 0x1ffc, 4); }},
      {"an ordinal past the address table",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.ordinal_table + 2, 40000, 2); }},
      {"an export name at an address in no section",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.name_table + 4, 0x900000, 4); }},
      {"an export name without its NUL before the section ends",
       [](Bytes &b, const Layout &l) {
         // The first name pointer is aimed at the section's last byte, which becomes 'x'. The name
         // therefore starts inside the section but has no room left for a NUL. Adding `last -
         // l.rdata` to the section's address turns the file offset into the address that the table
         // holds.
         const std::uint64_t last = l.rdata + l.rdata_size - 1;
         b[last] = 'x';
         pe_builder::put(b, l.name_table, l.rdata_rva + (last - l.rdata), 4);
       }},
      {"an import name list without end",
       [](Bytes &b, const Layout &l) {
         // The terminating entry becomes a copy of the first, and the section
         // ends behind it.
         for (int i = 0; i < 20; ++i)
           b[l.import_end - 20 + i] = b[l.import_directory + i];
       }},
      {"an imported DLL's name at an address in no section",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.import_directory + 12, 0x900000, 4); }},
      {"an imported DLL without a name",
       [](Bytes &b, const Layout &l) {
         // Reads the low two bytes of the name's address, little-endian, which is enough while the
         // address is below 0x10000. The next line maps it back to a file offset and puts a NUL on
         // the first character, so the name is present but empty.
         const std::uint64_t name = b[l.import_directory + 12] | b[l.import_directory + 13] << 8;
         b[l.rdata + (name - l.rdata_rva)] = 0;
       }},
      {"a metadata note past its section",
       [](Bytes &b, const Layout &l) { pe_builder::put(b, l.metadata + 4, 0xfffffff0u, 4); }},
      {"a metadata note with two strings",
       [](Bytes &b, const Layout &l) { b[l.metadata + 12 + 8 + 3] = 'x'; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pe_builder::Layout l;
    // Each case patches a freshly built image, so the damage of one cannot cause the error of the
    // next.
    Bytes image = pe_builder::build(rich_spec(), &l);
    c.patch(image, l);
    const Read r = read_all(image);
    EXPECT_FALSE(r.all());
    EXPECT_EQ(r.failure.status, ReadStatus::malformed);
    EXPECT_NE(r.failure.detail[0], '\0');
  }
}

TEST(PeReaders, TruncatedFilesFailAtEveryLength) {
  // The metadata section's raw data, padded, ends the file: the bytes of
  // every length short of it are a file that lacks something it claims.
  pe_builder::Spec s = rich_spec();
  s.metadata_virtual_size = false;
  const auto image = pe_builder::build(s);
  for (std::size_t length = 0; length < image.size(); ++length) {
    // A copy of exactly `length` bytes, not a shorter view of the whole image: a read past the cut
    // then leaves the allocation, where a sanitizer can see it.
    std::vector<std::uint8_t> cut(image.begin(), image.begin() + length);
    const Read r = read_all(cut);
    // A cut file may still open and fail only in a later part, so the check is on `all()` and not
    // on `opened`.
    EXPECT_FALSE(r.all()) << length;
    EXPECT_TRUE(r.failure.failed()) << length;
  }
}

// The oracle: objdump's reading of every DLL that a cross build for Windows
// left in the build tree (make test-windows), when both are there.
namespace {

// Returns an empty list when the pipe cannot be opened or the command prints nothing, as when the
// tool is not installed; the caller uses that to decide on skipping.
std::vector<std::string> objdump_lines(const std::string &path) {
  std::vector<std::string> lines;
  const std::string command = "x86_64-w64-mingw32-objdump -p '" + path + "' 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // Trims the end only, since the leading tab is what the parser goes by. For a blank line the
    // search gives `npos`, adding 1 wraps it to 0, and the whole text is erased.
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

} // namespace

TEST(PeReaders, EveryDllOfTheWindowsBuildReadsAsObjdumpReadsIt) {
  namespace fs = std::filesystem;
  const fs::path tree = fs::path(VEMI_BINARY_DIR).parent_path() / "windows";
  std::vector<fs::path> dlls;
  std::error_code error;
  // The `error_code` overloads keep a missing tree or an unreadable directory from throwing; the
  // list of DLLs then just stays empty or short.
  if (fs::is_directory(tree, error))
    for (auto it = fs::recursive_directory_iterator(tree, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path &p = it->path();
      if (p.string().find("wineprefix") != std::string::npos) {
        // Keeps the iterator from descending, so that DLLs below such a directory are not compared
        // either.
        it.disable_recursion_pending();
        continue;
      }
      if (p.extension() == ".dll" && it->is_regular_file(error))
        dlls.push_back(p);
    }
  // The first DLL doubles as a probe for the tool: no output at all means there is nothing to
  // compare with.
  if (dlls.empty() || objdump_lines(dlls.front().string()).empty())
    GTEST_SKIP() << "no DLLs of a Windows build in " << tree << ", or no MinGW objdump";
  int checked = 0;
  for (const fs::path &dll : dlls) {
    SCOPED_TRACE(dll.string());
    const std::vector<std::string> lines = objdump_lines(dll.string());
    // "\tDLL Name: KERNEL32.dll" and the lines of "[Ordinal/Name Pointer] Table":
    // "\t[   0] +base[   1] name" in recent binutils, "\t[   0] name" before.
    std::vector<std::string> imports, exports;
    bool in_names = false;
    for (const std::string &line : lines) {
      if (line.rfind("\tDLL Name: ", 0) == 0)
        imports.push_back(line.substr(11));
      if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
        in_names = true;
        continue;
      }
      // The table runs until a line that is empty or has no leading tab. In both layouts the name
      // comes last, so the text after the last space is taken: "\t[   0] +base[   1] run" gives
      // "run".
      if (in_names) {
        if (line.empty() || line[0] != '\t') {
          in_names = false;
          continue;
        }
        exports.push_back(line.substr(line.find_last_of(' ') + 1));
      }
    }
    FileSource source;
    ASSERT_TRUE(source.open(dll.string().c_str()));
    // With no module name the exports must come back as they are stored, prefixes included,
    // because objdump prints them that way.
    const Read r = read_all(source, nullptr);
    if (lines.size() < 3) { // objdump could not read it: neither may the reader
      EXPECT_FALSE(r.opened);
      continue;
    }
    ASSERT_TRUE(r.all()) << r.failure.detail;
    EXPECT_EQ(r.imports, imports);
    EXPECT_EQ(r.exports, exports);
    ++checked;
  }
  // Without this, a run in which objdump could read none of the DLLs would pass without having
  // compared a single list.
  EXPECT_GT(checked, 0);
  std::printf("%d DLLs read as objdump reads them\n", checked);
}

// A DLL of MinGW-w64 as the linker wrote it, stripped of its symbols and
// debugging sections (kept in the fuzz corpus): its metadata section stays.
TEST(PeReaders, MetadataSurvivesStrip) {
  FileSource source;
  ASSERT_TRUE(source.open(VEMI_SOURCE_DIR "/tests/fuzz/corpus/pe_tables/mingw_meta_plugin"));
  const Read r = read_all(source, "meta_plugin");
  ASSERT_TRUE(r.all()) << r.failure.detail;
  // Repeated keys are all kept, in order, and values come back as plain text: "3x" and 2147483648,
  // one more than a signed 32-bit integer holds, are not judged at this level.
  EXPECT_EQ(r.pairs,
            (std::vector<std::string>{"title=Metadata fixture", "interface=org.vemi.test/3",
                                      "interface=org.vemi.other/7", "interface=org.vemi.bad/3x",
                                      "interface=org.vemi.huge/2147483648", "note="}));
  EXPECT_EQ(r.exports, (std::vector<std::string>{"run", "meta_plugin_counter"}));
  EXPECT_EQ(r.imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}
