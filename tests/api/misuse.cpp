// Caller misuse of the foundation stops the process with the broken condition,
// the source file and the line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "vemi.h"

namespace {

// Each row of a table makes one call that breaks a precondition, and one parameterised death test
// runs every row in a child process. The row's unit and condition text go into an AssertionLine,
// which searches the child's standard error for the matching assertion line. To cover another
// check, add a row; the test body stays as it is.
struct Misuse {
  const char *name;
  void (*call)();
  const char *unit; // source file, as the message names it
  const char *text; // the condition, as the message quotes it
};

// The text must equal the condition in the library's source character for character, so renaming a
// checked parameter there means changing its row here. The first two rows test both ends of the
// range: -1 is just below it, QX_ERROR_MAX just past it.
const Misuse cases[] = {
    {"ErrorStringBelowZero", [] { qx__error_string(-1); }, "error", "errorcode >= 0"},
    {"ErrorStringPastTheTable", [] { qx__error_string(QX_ERROR_MAX); }, "error",
     "errorcode < QX_ERROR_MAX"},
    {"AddErrorWithoutText", [] { qx_dladderror(nullptr); }, "error", "diagnostic"},
    {"FindWithoutCallback",
     [] {
       // A list of one node; the next row passes the empty list and must stop too, so the check
       // cannot wait until there is a node to visit.
       qx__slist node{nullptr, nullptr};
       qx__slist_find(&node, nullptr, nullptr);
     },
     "slist", "find"},
    {"FindWithoutCallbackOnTheEmptyList", [] { qx__slist_find(nullptr, nullptr, nullptr); },
     "slist", "find"},
    {"RemoveWithoutCallback",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist *head = &node;
       qx__slist_remove(&head, nullptr, nullptr);
     },
     "slist", "find"},
    {"ForeachWithoutCallback",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist_foreach(&node, nullptr, nullptr);
     },
     "slist", "foreach"},
    {"DeleteWithoutFunction",
     [] {
       qx__slist node{nullptr, nullptr};
       qx__slist_delete(&node, nullptr);
     },
     "slist", "delete_fct"},
    // A null where the call gives null no meaning.
    {"RegisterWithoutIdString", [] { qx_dlinterface_register(nullptr, nullptr); }, "caller_data",
     "id_string"},
    {"SetDataWithoutKey", [] { qx_dlcaller_set_data(nullptr, nullptr, nullptr); }, "caller_data",
     "key"},
    {"GetDataWithoutKey", [] { qx_dlcaller_get_data(nullptr, nullptr); }, "caller_data", "key"},
    {"FetchWithoutName",
     [] { qx_dlhandle_fetch(qx_dlinterface_register("misuse", nullptr), nullptr); }, "caller_data",
     "module_name"},
    {"MapWithoutFunction",
     [] { qx_dlhandle_map(qx_dlinterface_register("misuse", nullptr), nullptr, nullptr); },
     "caller_data", "func"},
    {"FindLoaderWithoutName", [] { qx_dlloader_find(nullptr); }, "registry", "name"},
    {"RemoveLoaderWithoutName", [] { qx_dlloader_remove(nullptr); }, "loader_removal", "name"},
    {"PreloadOpenWithoutCallback",
     [] {
       // Start-up is part of the call, so it happens in the child process and leaves the parent's
       // library state alone.
       qx_dlinit();
       qx_dlpreload_open("vemi", nullptr);
     },
     "preload_open", "func"},
    {"ConsOfALinkedItem",
     [] {
       // The first item already points to the second, which makes !item->next false.
       qx__slist second{nullptr, nullptr};
       qx__slist first{&second, nullptr};
       qx__slist_cons(&first, nullptr);
     },
     "slist", "!item->next"},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Misuse &m, std::ostream *os) { *os << m.name; }

// Google Test runs suites whose names end in DeathTest before the others.
class MisuseDeathTest : public ::testing::TestWithParam<Misuse> {};

// "vemi: <file>:<line>: assertion failed: <text>", alone on its line, where
// <file> is the unit's source file, with or without its directories. Matched
// by hand: Google Test's regular expressions on Windows have neither classes
// nor groups.
class AssertionLine : public testing::MatcherInterface<const std::string &> {
public:
  AssertionLine(const char *unit, const char *text) : unit_(unit), text_(text) {}

  bool MatchAndExplain(const std::string &output, testing::MatchResultListener *) const override {
    // A "vemi: " that does not begin a matching line is passed over, so other output may come
    // before it. The 6 skips the prefix itself.
    for (std::size_t at = output.find("vemi: "); at != std::string::npos;
         at = output.find("vemi: ", at + 1))
      if (matches_at(output, at + 6))
        return true;
    return false;
  }
  void DescribeTo(std::ostream *os) const override {
    *os << "has the line \"vemi: .../" << unit_ << ".cpp:<line>: assertion failed: " << text_
        << "\"";
  }

private:
  bool matches_at(const std::string &output, std::size_t at) const {
    // Stopping at a newline as well keeps the file name within one line.
    const std::size_t colon = output.find_first_of(":\n", at);
    if (colon == std::string::npos || output[colon] != ':')
      return false;
    const std::string file = output.substr(at, colon - at);
    const std::string own = unit_ + ".cpp";
    if (file.size() < own.size() || file.compare(file.size() - own.size(), own.size(), own) != 0)
      return false;
    // The unit must be the whole file name. For unit slist, "src/slist.cpp" has 13 characters and
    // "slist.cpp" 9, so index 3 is looked at and holds '/'; in "myslist.cpp" index 1 holds 'y',
    // and the line is refused.
    if (file.size() > own.size() && file[file.size() - own.size() - 1] != '/' &&
        file[file.size() - own.size() - 1] != '\\')
      return false;
    std::size_t p = colon + 1;
    const std::size_t digits = p;
    while (p < output.size() && output[p] >= '0' && output[p] <= '9')
      ++p;
    const std::string rest = ": assertion failed: " + text_ + "\n";
    // At least one digit is required, and the newline at the end of rest keeps "find" from
    // matching a longer condition that starts with it.
    return p > digits && output.compare(p, rest.size(), rest) == 0;
  }

  std::string unit_, text_;
};

TEST_P(MisuseDeathTest, StopsWithTheConditionText) {
  const Misuse &m = GetParam();
  // The matcher type is spelled out because a plain string would be taken as a regular expression.
  // MakeMatcher takes ownership of the new object.
  EXPECT_DEATH(m.call(), testing::Matcher<const std::string &>(
                             testing::MakeMatcher(new AssertionLine(m.unit, m.text))));
}

INSTANTIATE_TEST_SUITE_P(Foundation, MisuseDeathTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Misuse> &info) {
                           // This becomes part of the test's name, so row names must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

} // namespace
