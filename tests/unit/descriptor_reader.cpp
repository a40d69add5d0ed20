/*
 * Checks how a library descriptor's text becomes values, a return code, an installed flag and a
 * stop position. The tests hand text to read(), which writes it to a temporary file, parses it and
 * copies the results into a Descriptor, where a value not set and an empty one stay different. The
 * allocation tests go through allocations_for(), which wraps read() in a reset and a reading of
 * the allocation counter. That counter and the library's last error message outlive a single read,
 * so a test that checks either sets it to a known state beforehand. The last two tests call trim()
 * and the parser directly, for the replaced value and for the place of the stop.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/alloc_seam.hpp"
#include "location/descriptor_reader.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using opt = std::optional<std::string>;

// The -1 defaults are results no test expects, so a read that could not open its file fails the
// comparisons that follow instead of passing for a parse.
struct Descriptor {
  int rc = -1;
  opt dlname, old_library, libdir, dependency_libs;
  int installed = -1;
};

// Takes over a malloc'd string and frees it once copied. Null becomes nullopt, so the tests can
// tell a value that was not set from one that is the empty string.
opt take(char *value) {
  if (value == nullptr)
    return std::nullopt;
  std::string copy = value;
  std::free(value);
  return copy;
}

// Writes `content` to a descriptor file and reads it back.
Descriptor read(const std::string &content) {
  vemi_test::TempDir dir;
  std::string path = dir.write("libfoo.qa", content);
  // Binary mode keeps the bytes as written: in text mode Windows would turn CRLF into LF, and the
  // CRLF cases would no longer test anything.
  std::FILE *file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  Descriptor d;
  // EXPECT_NE records the failure but does not return, and ASSERT_NE cannot be used in a function
  // that returns a value, so the null stream is stopped here.
  if (file == nullptr)
    return d;
  vemi::DescriptorValues values;
  d.rc = vemi::parse_archive_descriptor(file, values);
  std::fclose(file);
  // release() gives up the ownership, which leaves take() as the one that frees. The values are
  // collected whatever rc is, so that tests can see what a failed parse had already stored.
  d.dlname = take(values.dlname.release());
  d.old_library = take(values.old_library.release());
  d.libdir = take(values.libdir.release());
  d.dependency_libs = take(values.dependency_libs.release());
  d.installed = values.installed;
  return d;
}

TEST(DescriptorReader, CommentsAndEmptyLinesOnly) {
  Descriptor d = read("# libfoo.qa\n\n# dlname='ignored'\n\n");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.dlname, std::nullopt);
  EXPECT_EQ(d.old_library, std::nullopt);
  EXPECT_EQ(d.libdir, std::nullopt);
  EXPECT_EQ(d.dependency_libs, std::nullopt);
  // Without a line that says otherwise, a descriptor counts as installed.
  EXPECT_EQ(d.installed, 1);
}

TEST(DescriptorReader, ReadsEveryField) {
  Descriptor d = read("# generated\n"
                      "dlname='libfoo.so.1'\n"
                      "library_names='libfoo.so.1.2 libfoo.so.1 libfoo.so'\n"
                      "old_library='libfoo.a'\n"
                      "dependency_libs=' -L/opt/lib -lbar'\n"
                      "weak_library_names=''\n"
                      "current=1\n"
                      "installed=no\n"
                      "shouldnotlink=no\n"
                      "libdir='/usr/local/lib'\n");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.dlname, "libfoo.so.1");
  EXPECT_EQ(d.old_library, "libfoo.a");
  EXPECT_EQ(d.libdir, "/usr/local/lib");
  EXPECT_EQ(d.dependency_libs, " -L/opt/lib -lbar");
  EXPECT_EQ(d.installed, 0);
}

TEST(DescriptorReader, QuotingRules) {
  struct Case {
    const char *content;
    int rc;
    opt libdir;
  };
  // A value runs from its opening quote to the last quote on the line, so '/a' 'b' gives /a' 'b,
  // and a backslash escapes nothing. With no quote, or with the opening one alone, the parse
  // fails; a closing quote alone gives success without a value. The length counts too, newline
  // included: 'a' at the end of the file is three characters and gives nothing, while 'a' with its
  // newline, or 'ab' without one, is four and is read.
  const Case cases[] = {
      {"libdir='/usr/lib'\n", 0, "/usr/lib"},
      {"libdir=''\n", 0, std::nullopt},
      {"libdir=/usr/lib\n", 1, std::nullopt},
      {"libdir=\n", 1, std::nullopt},
      {"libdir='\n", 1, std::nullopt},
      {"libdir='/usr/lib\n", 1, std::nullopt},
      {"libdir=/usr/lib'\n", 0, std::nullopt},
      {"libdir='/opt/a' # note\n", 0, "/opt/a"},
      {"libdir='/a' 'b'\n", 0, "/a' 'b"},
      {"libdir='''\n", 0, "'"},
      {"libdir='a'", 0, std::nullopt},
      {"libdir='a'\n", 0, "a"},
      {"libdir='ab'", 0, "ab"},
      {"libdir='\\n\\''\n", 0, "\\n\\'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    Descriptor d = read(c.content);
    EXPECT_EQ(d.rc, c.rc);
    EXPECT_EQ(d.libdir, c.libdir);
  }
}

TEST(DescriptorReader, MalformedValueStopsTheReadAndSetsNoMessage) {
  // Planted so that the test notices a parser that clears the message as well as one that replaces
  // it. A value over the size limit is different: that failure does set a message.
  qx__set_last_error("earlier message");
  Descriptor d = read("old_library='libfoo.a'\nlibdir=/usr/lib\ndlname='libfoo.so'\n");
  EXPECT_EQ(d.rc, 1);
  EXPECT_STREQ(qx__get_last_error(), "earlier message");
  EXPECT_EQ(d.old_library, "libfoo.a"); // read before the failure, still handed out
  EXPECT_EQ(d.dlname, std::nullopt);    // never reached
}

TEST(DescriptorReader, LinesAreRecognisedByTheirExactStart) {
  struct Case {
    const char *content;
    opt dlname;
    int installed;
  };
  // The newline is part of the match for installed=no, so a missing newline, a trailing blank or
  // quotes leave the flag at 1. The last recognised line wins, and installed=maybe is not one:
  // after yes and no it leaves the 0 in place.
  const Case cases[] = {
      {" dlname='x'\n", std::nullopt, 1},
      {"\tdlname='x'\n", std::nullopt, 1},
      {"DLNAME='x'\n", std::nullopt, 1},
      {"dlname ='x'\n", std::nullopt, 1},
      {"installed=no\n", std::nullopt, 0},
      {"installed=no", std::nullopt, 1},
      {"installed=no \n", std::nullopt, 1},
      {"installed='no'\n", std::nullopt, 1},
      {"installed=NO\n", std::nullopt, 1},
      {"installed=no\ninstalled=yes\n", std::nullopt, 1},
      {"installed=yes\ninstalled=no\ninstalled=maybe\n", std::nullopt, 0},
      {"#dlname='x'\n", std::nullopt, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    Descriptor d = read(c.content);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.dlname, c.dlname);
    EXPECT_EQ(d.installed, c.installed);
  }
}

TEST(DescriptorReader, LibraryNamesStandsInForAMissingDlname) {
  struct Case {
    const char *content;
    opt dlname;
  };
  const Case cases[] = {
      {"dlname=''\nlibrary_names='libfoo.so.1.2 libfoo.so.1 libfoo.so'\n", "libfoo.so"},
      {"library_names='libfoo.so.1.2 libfoo.so.1 libfoo.so'\ndlname=''\n", std::nullopt},
      {"dlname='libfoo.so.1'\nlibrary_names='libfoo.so.1.2 libfoo.so'\n", "libfoo.so.1"},
      {"library_names='libfoo.so.1.2 libfoo.so'\ndlname='libfoo.so.1'\n", "libfoo.so.1"},
      {"library_names='libfoo.so.1'\n", "libfoo.so.1"},
      {"library_names='a b'\nlibrary_names='c d'\n", "b"},
      {"library_names=''\nlibrary_names='c d'\n", "d"},
      {"library_names='libfoo.so '\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    Descriptor d = read(c.content);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.dlname, c.dlname);
  }
}

// The same unquoted value would fail the parse if no dlname had been set before it.
TEST(DescriptorReader, LibraryNamesWithValueAfterDlnameIsNotEvenChecked) {
  // Skipped unread, so its broken quoting does not matter.
  Descriptor d = read("dlname='libfoo.so.1'\nlibrary_names=libfoo.so\n");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.dlname, "libfoo.so.1");
}

TEST(DescriptorReader, LaterLineReplacesEarlierValue) {
  EXPECT_EQ(read("libdir='/a'\nlibdir='/b'\n").libdir, "/b");
  EXPECT_EQ(read("libdir='/a'\nlibdir=''\n").libdir, std::nullopt);
  // The earlier value is dropped even though its replacement is malformed: /a does not survive the
  // failure.
  Descriptor d = read("libdir='/a'\nlibdir=/b\n");
  EXPECT_EQ(d.rc, 1);
  EXPECT_EQ(d.libdir, std::nullopt);
}

// Allocations by the reader for one file: the line buffer, its growths and
// one per value.
unsigned long allocations_for(const std::string &content, Descriptor *out = nullptr) {
  // Reset directly before the read, so that allocations of earlier tests do not count.
  vemi::seam::reset();
  Descriptor d = read(content);
  unsigned long n = vemi::seam::count();
  if (out != nullptr)
    *out = d;
  return n;
}

TEST(DescriptorReader, LongLineIsReadWhole) {
  // The first line takes 17 + 5000 + 2 = 5019 bytes, too many for 4096. The five allocations are
  // the first buffer, two growths and the two values.
  std::string value(5000, 'x');
  Descriptor d;
  // 2048 -> 4096 -> 8192, then the value.
  EXPECT_EQ(allocations_for("dependency_libs='" + value + "'\nlibdir='/l'\n", &d), 5u);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.dependency_libs, value);
  EXPECT_EQ(d.libdir, "/l");
}

TEST(DescriptorReader, LineThatFillsTheBufferExactlyNeedsNoGrowth) {
  // 2047 bytes, newline included, and the NUL make 2048.
  std::string line = "libdir='" + std::string(2047 - 10, 'y') + "'\n";
  ASSERT_EQ(line.size(), 2047u);
  Descriptor d;
  // One line buffer and two values; a fourth allocation would mean that the buffer grew although
  // the line fits.
  EXPECT_EQ(allocations_for(line + "dlname='z'\n", &d), 3u);
  EXPECT_EQ(d.libdir, std::string(2037, 'y'));
  EXPECT_EQ(d.dlname, "z");

  // One byte more and the buffer grows once.
  std::string longer = "libdir='" + std::string(2038, 'y') + "'\n";
  EXPECT_EQ(allocations_for(longer + "dlname='z'\n", &d), 4u);
  EXPECT_EQ(d.libdir, std::string(2038, 'y'));
  EXPECT_EQ(d.dlname, "z");
}

TEST(DescriptorReader, GrownBufferStaysForLaterLines) {
  std::string first = "# " + std::string(3000, 'c') + "\n";
  // This line has 8 + 3500 + 2 = 3510 bytes, so one doubling from 2048 to 4096 holds it. The
  // buffer, that growth and the libdir value make the three.
  std::string second = "libdir='" + std::string(3500, 'd') + "'\n";
  Descriptor d;
  EXPECT_EQ(allocations_for(first + second, &d), 3u); // one growth for both
  EXPECT_EQ(d.libdir, std::string(3500, 'd'));
}

// Lines the reader takes nothing from are read past without being stored:
// the memory requested is the first line buffer and the values kept, however
// long the other lines are. A value longer than 1 MiB is an overflow.
TEST(DescriptorReader, SkippedLinesAreNotStoredAndValuesAreBounded) {
  const std::string huge(std::size_t{3} << 20, 'h');
  // A different reason to skip for each: a comment, an unknown key, a blank before the key, text
  // after installed=no, and a library_names line that comes after dlname.
  const std::string skipped[] = {
      "#" + huge + "\n",
      "other_key='" + huge + "'\n",
      " dlname='" + huge + "'\n",
      "installed=no" + huge + "\n",
      "library_names='" + huge + "'\n", // dlname is set by then
  };
  std::string content = "dlname='d'\n";
  for (const std::string &line : skipped)
    content += line;
  content += "libdir='/l'\n";
  vemi::seam::reset();
  Descriptor d = read(content);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.dlname, "d");
  EXPECT_EQ(d.libdir, "/l");
  EXPECT_EQ(d.installed, 1);
  // The two kept values need 2 and 3 bytes with their NULs; the 64 leave some room, yet far too
  // little for any of the 3 MiB lines.
  EXPECT_LT(vemi::seam::bytes(), 2048u + 64u);

  // Exactly 1 MiB is still accepted. The loop below goes one byte over, then far over, and then
  // far over without a closing quote, which is reported as an overflow too and not as bad quoting.
  const std::string limit(std::size_t{1} << 20, 'v');
  d = read("libdir='" + limit + "'\n");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.libdir, limit);
  for (const std::string &line : {"libdir='" + limit + "v'\n", "libdir='" + huge + "'\n",
                                  "dependency_libs='" + huge + "\n"}) {
    vemi::seam::reset();
    // Cleared first, so that the message compared below must come from this read.
    qx__set_last_error(nullptr);
    d = read(line);
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.libdir, std::nullopt);
    EXPECT_STREQ(qx__get_last_error(), qx__error_string(QX_ERROR_BUFFER_OVERFLOW));
    EXPECT_LT(vemi::seam::bytes(), std::size_t{8} << 20);
  }
}

TEST(DescriptorReader, LongLastLineWithoutNewline) {
  // The line has n + 9 bytes and its NUL makes n + 10: 2037 leaves one byte of the first 2048
  // free, 2038 fills it exactly and 2039 needs a growth. The larger sizes go past 4096 as well,
  // where the end of the file must close the line just the same.
  for (std::size_t n : {2037u, 2038u, 2039u, 4093u, 4094u, 6000u}) {
    SCOPED_TRACE(n);
    Descriptor d = read("libdir='" + std::string(n, 'q') + "'");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.libdir, std::string(n, 'q'));
  }
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Unsigned
// arithmetic wraps by definition, and the shift drops the low bits, which vary least in a
// generator of this kind.
std::string garbage(std::size_t n) {
  std::string bytes(n, '\0');
  unsigned state = 12345;
  for (char &b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

TEST(DescriptorReader, HostileInput) {
  using namespace std::string_literals;
  struct Case {
    // Used for the trace in place of the content, which may hold NULs or be a megabyte long.
    const char *name;
    std::string content;
    int rc;
    opt dlname, libdir;
    int installed;
  };
  // The s suffix keeps the bytes behind an embedded NUL; a plain literal would end there. A NUL
  // cuts off the text of its line, so a closing quote behind it is not found, but the next line is
  // read normally. In the two buffer cases the NUL lands at offset 1 + 2045 = 2046 and 1 + 4093 =
  // 4094, the last byte but one of 2048 and 4096. A CR after the closing quote is ignored, but it
  // spoils installed=no and makes empty quotes four characters long, which gives an empty value
  // instead of none.
  const Case cases[] = {
      {"empty file", "", 0, std::nullopt, std::nullopt, 1},
      {"binary garbage", garbage(20000), 0, std::nullopt, std::nullopt, 1},
      {"garbage after a value", "libdir='/x'\n" + garbage(5000), 0, std::nullopt, "/x", 1},
      {"NUL inside a quoted value", "dlname='a\0b'\n"s, 1, std::nullopt, std::nullopt, 1},
      {"NUL after the closing quote", "libdir='/x'\0junk\n"s, 0, std::nullopt, "/x", 1},
      {"NUL line", "\0\0\0\ninstalled=no\n"s, 0, std::nullopt, std::nullopt, 0},
      {"NUL in installed line", "installed=no\0\n"s, 0, std::nullopt, std::nullopt, 1},
      // A NUL read into the byte before the end of the buffer does not end the
      // line: the rest still belongs to the comment.
      {"NUL at the buffer's end",
       "#"s + std::string(2045, 'x') + '\0' + "dlname='hidden'\n" + "libdir='/l'\n", 0,
       std::nullopt, "/l", 1},
      {"NUL at the grown buffer's end",
       "#"s + std::string(4093, 'x') + '\0' + "dlname='hidden'\n" + "libdir='/l'\n", 0,
       std::nullopt, "/l", 1},
      {"CRLF installed line", "installed=no\r\n", 0, std::nullopt, std::nullopt, 1},
      {"CRLF quoted value", "dlname='libfoo.so'\r\nlibdir='/usr/lib'\r\n", 0, "libfoo.so",
       "/usr/lib", 1},
      {"CRLF empty quotes", "libdir=''\r\n", 0, std::nullopt, "", 1},
      {"CRLF unquoted value", "libdir=/usr/lib\r\n", 1, std::nullopt, std::nullopt, 1},
      {"CR only", "dlname='a'\rlibdir='/b'\r", 0, "a'\rlibdir='/b", std::nullopt, 1},
      {"megabyte line", "libdir='" + std::string(1 << 20, 'm') + "'\ndlname='d'\n", 0, "d",
       std::string(1 << 20, 'm'), 1},
      {"megabyte comment", "#" + std::string(1 << 20, '#') + "\ndlname='d'\n", 0, "d", std::nullopt,
       1},
      {"lone quote", "dlname='\n", 1, std::nullopt, std::nullopt, 1},
      {"opening quote only", "dlname='libfoo.so\nlibdir='/x'\n", 1, std::nullopt, std::nullopt, 1},
      {"closing quote only", "dlname=libfoo.so'\nlibdir='/x'\n", 0, std::nullopt, "/x", 1},
      {"many quotes", "dlname=''''''\n", 0, "''''", std::nullopt, 1},
      {"key alone at end", "dlname=", 1, std::nullopt, std::nullopt, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor d = read(c.content);
    EXPECT_EQ(d.rc, c.rc);
    EXPECT_EQ(d.dlname, c.dlname);
    EXPECT_EQ(d.libdir, c.libdir);
    EXPECT_EQ(d.installed, c.installed);
  }
}

TEST(Trim, FreesThePreviousValue) {
  vemi::owned_str dest(qx__strdup("old"));
  EXPECT_EQ(vemi::trim(dest, "'new'\n"), 0);
  ASSERT_NE(dest, nullptr);
  EXPECT_STREQ(dest.get(), "new");
  // A failed trim leaves null and not the previous value, so a caller cannot mistake the old text
  // for the new.
  EXPECT_EQ(vemi::trim(dest, "no quote\n"), 1);
  EXPECT_EQ(dest, nullptr);
}

// A reading that gives up says where: the line, and the key whose value it
// could not take (none when the line itself could not be read).
TEST(DescriptorReader, SaysWhereItStopped) {
  struct Case {
    const char *name;
    std::string content;
    // Counted from 1, with comments and empty lines included; a line longer than the buffer still
    // counts once. 0 means that the parser did not stop early, and the expected return code below
    // is derived from it.
    std::size_t line;
    std::string key;
  } cases[] = {
      {"read to the end", "dlname='a'\nlibdir='/x'\n", 0, ""},
      {"third line", "dlname='a'\n# note\nlibdir=/x\n", 3, "libdir"},
      {"library names", "\nlibrary_names='\n", 2, "library_names"},
      {"after a long line", "#" + std::string(5000, 'x') + "\ndependency_libs='-lm\n", 2,
       "dependency_libs"},
      {"a line too long to hold a value", "\nlibdir='" + std::string(3 << 20, 'x') + "'\n", 2,
       "libdir"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vemi_test::TempDir dir;
    std::FILE *file = std::fopen(dir.write("d.qa", c.content).c_str(), "rb");
    ASSERT_NE(file, nullptr);
    vemi::DescriptorValues values;
    vemi::DescriptorStop stop;
    EXPECT_EQ(vemi::parse_archive_descriptor(file, values, &stop), c.line == 0 ? 0 : 1);
    std::fclose(file);
    EXPECT_EQ(stop.line, c.line);
    EXPECT_EQ(std::string(stop.key), c.key);
  }
}

} // namespace
