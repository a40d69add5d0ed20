// The dependency list tokenizer on arbitrary bytes, in memory: every token is
// a non-empty run without white space, the tokens are the list's words in
// order, each is classified by its first two bytes, the list is left as it
// was, and a visit that says stop ends the walk there.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "location/dependency_list.hpp"
#include "state.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (space(c)) {
      if (!word.empty())
        out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty())
    out.push_back(word);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  // The list is a C string: it ends at the first NUL.
  std::string list(reinterpret_cast<const char *>(data), size);
  list.resize(std::strlen(list.c_str()));
  const std::vector<std::string> expected = words(list);

  std::string buffer = list;
  std::vector<std::string> seen;
  using Kind = vemi::DependencyToken::Kind;
  check(vemi::for_each_dependency(buffer.data(), [&](const vemi::DependencyToken &token) {
    const std::string text = token.token;
    check(!text.empty());
    for (char c : text)
      check(!space(c));
    const bool dir = text.size() >= 2 && text[0] == '-' && (text[1] == 'L' || text[1] == 'R');
    const bool lib = text.size() >= 2 && text[0] == '-' && text[1] == 'l';
    check(token.kind == (dir ? Kind::search_dir : Kind::module));
    check(token.value == token.token + (dir || lib ? 2 : 0));
    check(std::strcmp(token.prefix, lib ? "lib" : "") == 0);
    if (token.kind == Kind::module) {
      vemi::owned_str name = vemi::dependency_module_name(token);
      check(name && std::string(name.get()) == std::string(token.prefix) + token.value);
    }
    seen.push_back(text);
    return true;
  }));
  check(seen == expected);
  check(buffer == list);

  // Stopping at the last token: the walk reports it and the list is whole.
  if (!expected.empty()) {
    std::size_t visits = 0;
    check(!vemi::for_each_dependency(
        buffer.data(), [&](const vemi::DependencyToken &) { return ++visits < expected.size(); }));
    check(visits == expected.size());
    check(buffer == list);
  }
  return 0;
}
