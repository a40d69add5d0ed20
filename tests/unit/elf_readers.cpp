// The ELF readers on images written by the test: both classes and byte
// orders, the symbol rule, the metadata notes, and bad input of every kind.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "elf_builder.hpp"
#include "readers/elf_notes.hpp"
#include "readers/elf_symbols.hpp"

using namespace vemi::readers;
using elf_builder::Hash;
using elf_builder::Note;
using elf_builder::Spec;
using elf_builder::Symbol;

namespace {

struct Listing {
  int result = 0;
  std::vector<std::string> names;
  ReadFailure failure;
};

int collect(const char *name, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(name);
  return 0;
}

// An open failure becomes -1 with no names, the same result a failed walk gives. Taking any
// ReadSource lets ChangingSource run through the same steps as a plain image.
Listing list_symbols(ReadSource &source, const char *module = "mod") {
  Listing out;
  ElfFile elf(source);
  if (!elf.open(out.failure)) {
    out.result = -1;
    return out;
  }
  out.result = walk_dynamic_symbols(elf, module, collect, &out.names, out.failure);
  return out;
}

Listing list_symbols(const std::vector<std::uint8_t> &image, const char *module = "mod") {
  MemorySource source(image.data(), image.size());
  return list_symbols(source, module);
}

struct Pairs {
  bool ok = false;
  std::vector<std::string> pairs; // key=value
  ReadFailure failure;
};

// The && keeps the note reader away from a file that failed to open. Pairs are gathered after a
// failure too, so `ok`, and not an empty list, is what tells of an error.
Pairs read_pairs(const std::vector<std::uint8_t> &image, const char *module = "mod") {
  Pairs out;
  MemorySource source(image.data(), image.size());
  ElfFile elf(source);
  Metadata metadata;
  out.ok = elf.open(out.failure) && read_metadata_notes(elf, module, metadata, out.failure);
  metadata.each([&](const char *k, const char *v) {
    out.pairs.push_back(std::string(k) + "=" + v);
    return 0;
  });
  return out;
}

// Symbols that show each part of the rule.
Spec rich_spec() {
  // A symbol is given as name, binding, type, section index and version index. The last one refers
  // to version_defs, and its bit 0x8000 marks the version as hidden: 0x8002 is V1 (index 2)
  // hidden, while 3 is V2 in the open. Section index 0 means undefined, 0xfff1 absolute.
  Spec s;
  s.versym = true;
  s.version_defs = {{1, "libmod.so"}, {2, "V1"}, {3, "V2"}};
  s.symbols = {
      {"plain", 1, 2, 7, 1},           // global function, unversioned
      {"data", 1, 1, 7, 3},            // object, default version V2
      {"weak_one", 2, 2, 7, 1},        // weak
      {"unique", 10, 1, 7, 1},         // unique binding
      {"tls", 1, 6, 7, 1},             // thread-local
      {"ifunc", 1, 10, 7, 1},          // indirect function
      {"common", 1, 5, 7, 1},          // common
      {"notype", 1, 0, 7, 1},          // no type
      {"undefined", 1, 2, 0, 0},       // undefined: left out
      {"local", 0, 2, 7, 1},           // local binding: left out
      {"section", 1, 3, 7, 1},         // section type: left out
      {"old_only", 1, 2, 7, 0x8002},   // only under a hidden version: left out
      {"twice", 1, 2, 7, 0x8002},      // hidden twice@V1 ...
      {"twice", 1, 2, 7, 3},           // ... and twice@@V2: once
      {"V2", 1, 1, 0xfff1, 3, 0},      // the version node of V2: left out
      {"V1", 1, 1, 0xfff1, 1, 0},      // absolute, unversioned, same name: kept
      {"mod_QXX_entry", 1, 2, 7, 1},   // module-local: reported as "entry" ...
      {"entry", 1, 2, 7, 1},           // ... once, though it exists plainly as well
      {"other_QXX_entry", 1, 2, 7, 1}, // another module's local name: as it is
  };
  return s;
}

// Twelve of the nineteen symbols remain, in symbol table order. A symbol added to rich_spec that
// the rule keeps must be added here too, at the matching place.
const std::vector<std::string> rich_expected = {"plain", "data",  "weak_one", "unique",
                                                "tls",   "ifunc", "common",   "notype",
                                                "twice", "V1",    "entry",    "other_QXX_entry"};

} // namespace

// Eight images, one for each mix, have to give the same list. The hash kind matters because a SysV
// table states the number of symbols, while with a GNU table it has to be found from the chains.
TEST(InspectionReaders, SymbolRuleInEveryClassByteOrderAndHash) {
  for (bool is64 : {true, false})
    for (bool big : {false, true})
      for (Hash hash : {Hash::sysv, Hash::gnu}) {
        SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? " big" : " little") +
                     (hash == Hash::sysv ? " sysv" : " gnu"));
        Spec s = rich_spec();
        s.is64 = is64;
        s.big_endian = big;
        s.hash = hash;
        Listing l = list_symbols(elf_builder::build(s));
        ASSERT_EQ(l.result, 0) << l.failure.detail;
        EXPECT_EQ(l.names, rich_expected);
      }
}

TEST(InspectionReaders, CallbackResultStopsTheWalk) {
  auto image = elf_builder::build(rich_spec());
  MemorySource source(image.data(), image.size());
  ElfFile elf(source);
  ReadFailure failure;
  ASSERT_TRUE(elf.open(failure));
  int seen = 0;
  // 42 is neither the 0 that lets the walk go on nor the -1 of a failure, so getting it back shows
  // that the callback's own value is passed through. Nine more names would have followed the
  // third.
  int result = walk_dynamic_symbols(
      elf, "mod",
      [](const char *, void *data) { return ++*static_cast<int *>(data) == 3 ? 42 : 0; }, &seen,
      failure);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seen, 3);
}

TEST(InspectionReaders, NotesGiveTheModulesOwnPairsInOrder) {
  for (bool is64 : {true, false})
    for (bool big : {false, true})
      for (unsigned align : {4u, 8u}) {
        Spec s;
        s.is64 = is64;
        s.big_endian = big;
        s.note_align = align;
        s.symbols = {{"f"}};
        // The vemi notes of type 1 that name the wanted module count; the rest must be stepped
        // over by their sizes. The second GNU note tells the alignments apart: 12 bytes of header,
        // 4 of name and 20 of description end at 36, where the next note starts with alignment 4,
        // but with alignment 8 it starts at 40.
        s.notes = {{"GNU", 5, std::string(16, 'x')},
                   {"GNU", 3, std::string(20, 'x')},
                   {"vemi", 1, elf_builder::metadata_desc("mod", "title", "A codec")},
                   {"vemi", 1, elf_builder::metadata_desc("other", "title", "not ours")},
                   {"vemi", 2, "some later kind of note"},
                   {"vemi", 1, elf_builder::metadata_desc("mod", "interface", "org.x/3")},
                   {"vemi", 1, elf_builder::metadata_desc("mod", "empty", "")}};
        Pairs p = read_pairs(elf_builder::build(s));
        ASSERT_TRUE(p.ok) << p.failure.detail;
        EXPECT_EQ(p.pairs,
                  (std::vector<std::string>{"title=A codec", "interface=org.x/3", "empty="}));
        Pairs other = read_pairs(elf_builder::build(s), "other");
        EXPECT_EQ(other.pairs, (std::vector<std::string>{"title=not ours"}));
      }
}

// Each case breaks one thing; each must end in an error with a detail.
TEST(InspectionReaders, BadInputIsAnErrorWithADetail) {
  using elf_builder::Layout;
  using elf_builder::Writer;
  struct Case {
    const char *what;
    void (*patch)(Writer &w, const Layout &l);
    bool symbols; // the symbol reader fails (else the note reader)
  };
  // The bare numbers are offsets in 64-bit ELF structures. In the file header, 16 is the type, 32
  // the position of the program headers and 56 their count. A program header takes 56 bytes, with
  // its file offset at 8 and file size at 32, so l.phoff + 56 is the second and + 112 the third. A
  // dynamic entry takes 16 bytes with its value at 8.
  const Case cases[] = {
      {"program headers past the end", [](Writer &w, const Layout &) { w.put(32, 1u << 30, 8); },
       true},
      {"program headers over the ELF header", [](Writer &w, const Layout &) { w.put(32, 8, 8); },
       true},
      {"no program headers", [](Writer &w, const Layout &) { w.put(56, 0, 2); }, true},
      {"an object file", [](Writer &w, const Layout &) { w.put(16, 1, 2); }, true},
      {"unknown class", [](Writer &w, const Layout &) { w.bytes[4] = 9; }, true},
      {"not ELF", [](Writer &w, const Layout &) { w.bytes[1] = 'X'; }, true},
      {"string table past its segment",
       [](Writer &w, const Layout &l) { w.put(l.dynamic + 2 * 16 + 8, 1u << 30, 8); }, true},
      {"a name past the string table",
       [](Writer &w, const Layout &l) { w.put(l.dynsym + 24, 0x7fffffff, 4); }, true},
      {"a name without its NUL",
       [](Writer &w, const Layout &l) { w.bytes[l.dynstr + l.dynstr_size - 1] = 'x'; }, true},
      {"a count in the billions",
       [](Writer &w, const Layout &l) { w.put(l.hash + 4, 3000000000u, 4); }, true},
      {"symbol table outside every segment",
       [](Writer &w, const Layout &l) { w.put(l.dynamic + 1 * 16 + 8, 1ull << 40, 8); }, true},
      {"dynamic section past the end",
       [](Writer &w, const Layout &l) { w.put(l.phoff + 56 + 8, 1ull << 40, 8); }, true},
      {"symbols of a wrong size",
       [](Writer &w, const Layout &l) { w.put(l.dynamic + 3 * 16 + 8, 3, 8); }, true},
      {"note sizes past the segment",
       [](Writer &w, const Layout &l) { w.put(l.notes + 4, 0xfffffff0u, 4); }, false},
      {"note cut off", [](Writer &w, const Layout &l) { w.put(l.phoff + 112 + 32, 6, 8); }, false},
      {"note segment past the end",
       [](Writer &w, const Layout &l) { w.put(l.phoff + 112 + 8, 1ull << 40, 8); }, false},
      {"a metadata note with two strings",
       [](Writer &w, const Layout &l) { w.bytes[l.notes + 12 + 8 + 3] = 'x'; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Spec s = rich_spec();
    s.notes = {{"vemi", 1, elf_builder::metadata_desc("mod", "k", "v")}};
    Layout l;
    Writer w(true, false);
    // Must come before the patch, which needs both the bytes and the layout filled in here. In the
    // last case 12 bytes of header and 8 of padded name lead to the description; its byte 3 is the
    // NUL after "mod", and overwriting it joins two of the three strings.
    w.bytes = elf_builder::build(s, &l);
    c.patch(w, l);
    if (c.symbols) {
      Listing r = list_symbols(w.bytes);
      EXPECT_EQ(r.result, -1);
      EXPECT_EQ(r.failure.status, ReadStatus::malformed);
      EXPECT_NE(r.failure.detail[0], '\0');
    } else {
      Pairs p = read_pairs(w.bytes);
      EXPECT_FALSE(p.ok);
      EXPECT_EQ(p.failure.status, ReadStatus::malformed);
      EXPECT_NE(p.failure.detail[0], '\0');
    }
  }
}

// The full length is left out because the whole image is valid. The longest cuts fail because even
// the last bytes matter to opening or to the symbol walk; a builder that appended unchecked bytes
// would break this test.
TEST(InspectionReaders, TruncatedFilesFailAtEveryLength) {
  Spec s = rich_spec();
  s.notes = {{"vemi", 1, elf_builder::metadata_desc("mod", "k", "v")}};
  const auto image = elf_builder::build(s);
  for (std::size_t length = 0; length < image.size(); ++length) {
    std::vector<std::uint8_t> cut(image.begin(), image.begin() + length);
    Listing l = list_symbols(cut);
    EXPECT_EQ(l.result, -1) << length;
    EXPECT_TRUE(l.failure.failed()) << length;
  }
}

TEST(InspectionReaders, GnuHashChainWithoutEndRunsIntoTheTableEnd) {
  Spec s = rich_spec();
  s.hash = Hash::gnu;
  elf_builder::Layout l;
  elf_builder::Writer w(true, false);
  w.bytes = elf_builder::build(s, &l);
  // Clear every end bit: the walk must stop at the end of the file's segment.
  const std::size_t chain = l.hash + 20 + 8;
  // The chain comes after 28 bytes: four header words, an 8-byte filter word and one 4-byte
  // bucket. The lowest bit of a chain word marks the end, and 2 * (i + 1) gives 2, 4, 6 and so on,
  // which leaves it clear.
  for (std::size_t i = 0; i < s.symbols.size(); ++i)
    w.put(chain + 4 * i, 2 * (i + 1), 4);
  // 32 is the file size field of the first program header. Nineteen symbols put the end 76 bytes
  // past the start of the chain, so whatever follows in the file cannot supply an end bit by
  // chance.
  w.put(l.phoff + 32, chain + 4 * s.symbols.size(), 8); // the loadable segment ends there
  Listing r = list_symbols(w.bytes);
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(std::string(r.failure.detail).find("chain"), std::string::npos) << r.failure.detail;
}

// A source that behaves as a file that changes while it is read: after
// `reads` reads it says it changed, or, with `shrink`, ends early.
class ChangingSource : public ReadSource {
public:
  // The base receives `this` before `inner_` and the counter are built, so its constructor must
  // not call the operations. The size it is given stays that of the full image, even after a
  // shrink.
  ChangingSource(const std::vector<std::uint8_t> &bytes, int reads, bool shrink)
      : ReadSource(operations, this, bytes.size()), inner_(bytes.data(), bytes.size()),
        reads_(reads), shrink_(shrink) {}

private:
  // The first `reads` calls are served in full. After them, with `shrink`, an offset in the upper
  // half gives 0, as at the end of a file, and a lower one at most 8 bytes, however many were
  // asked for. Without `shrink` the bytes stay right.
  static long read(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept {
    auto *self = static_cast<ChangingSource *>(context);
    if (--self->reads_ < 0 && self->shrink_)
      return offset >= self->size() / 2 ? 0 : self->inner_.read_at(offset, buffer, n < 8 ? n : 8);
    return self->inner_.read_at(offset, buffer, n);
  }
  // Starting from a budget of 2, two reads bring the counter to 0, which still counts as
  // unchanged; the third makes it -1 and the answer false.
  static bool same(void *context) noexcept {
    return static_cast<ChangingSource *>(context)->reads_ >= 0;
  }
  static constexpr Operations operations{read, same};

public:
  int reads_left() const { return reads_; }

private:
  MemorySource inner_;
  int reads_;
  bool shrink_;
};

TEST(InspectionReaders, AFileThatChangesWhileReadIsAnError) {
  Spec s = rich_spec();
  // A large note first, so that the tables lie past what the first read holds.
  s.notes = {{"GNU", 3, std::string(3 * 4096, 'x')},
             {"vemi", 1, elf_builder::metadata_desc("mod", "k", "v")}};
  const auto image = elf_builder::build(s);
  int total = 0;
  {
    // A budget far too large to run out makes this an unchanging file. What is gone from it
    // afterwards is the number of reads that one full listing takes.
    ChangingSource counting(image, 1 << 30, false);
    ASSERT_EQ(list_symbols(counting).result, 0);
    total = (1 << 30) - counting.reads_left();
  }
  ASSERT_GT(total, 3);
  // Each budget below `total` leaves at least one read after the change. The hardest is total - 1
  // without `shrink`: all bytes are right and the change comes with the very last read, so it is
  // noticed only if the source is asked again after that read.
  for (bool shrink : {false, true})
    for (int reads = 0; reads < total; ++reads) {
      SCOPED_TRACE(std::to_string(reads) + (shrink ? " shrink" : " stamp"));
      ChangingSource source(image, reads, shrink);
      Listing l = list_symbols(source);
      EXPECT_EQ(l.result, -1);
      if (l.failure.status != ReadStatus::malformed) { // a shrunk header reads as no ELF file
        EXPECT_EQ(l.failure.status, ReadStatus::changed) << l.failure.detail;
      }
    }
}
