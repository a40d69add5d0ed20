// The dependency list tokenizer: what each token names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "location/dependency_list.hpp"

namespace {

using Kind = vemi::DependencyToken::Kind;

// "dir:<value>" for a search directory, "module:<name>" for a module.
std::vector<std::string> tokens(std::string list) {
  std::vector<std::string> out;
  // The walk is handed a writable pointer into `list`, so a copy is kept to show that the text is
  // unchanged afterwards.
  const std::string before = list;
  EXPECT_TRUE(vemi::for_each_dependency(list.data(), [&](const vemi::DependencyToken &token) {
    if (token.kind == Kind::search_dir)
      out.push_back("dir:" + std::string(token.value));
    else
      out.push_back("module:" + std::string(vemi::dependency_module_name(token).get()));
    return true;
  }));
  EXPECT_EQ(list, before);
  return out;
}

// A switch takes just the rest of its own token, even when that is nothing: "-L -R" gives two
// empty directories, and "-l" alone gives "lib". A lone "-" counts as a module name.
TEST(DependencyList, WhatEachTokenNames) {
  struct Case {
    const char *list;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {" -L/opt/lib -lbar\tbaz.qa ", {"dir:/opt/lib", "module:libbar", "module:baz.qa"}},
      {"-R/run -L -R", {"dir:/run", "dir:", "dir:"}},
      {"-l -lx.y - -Lx/y", {"module:lib", "module:libx.y", "module:-", "dir:x/y"}},
      {"-L. -lcyc", {"dir:.", "module:libcyc"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(tokens(c.list), c.expected);
  }
}

TEST(DependencyList, AVisitThatSaysStopEndsTheWalk) {
  std::string list = "a b c";
  std::vector<std::string> seen;
  EXPECT_FALSE(vemi::for_each_dependency(list.data(), [&](const vemi::DependencyToken &token) {
    seen.emplace_back(token.token);
    // After "a" the size is 1 and the walk goes on; after "b" it is 2, so the visit returns false
    // and "c" is never seen. The list has to be whole after this early end too.
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list, "a b c");
}

} // namespace
