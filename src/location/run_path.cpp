/*
 * Expands the '$' tokens of a run path entry by entry, and $ORIGIN alone in a plain text.
 * token_at() decides for both what counts as a token, so they cannot disagree. expand_run_path()
 * cuts the raw list at the separators and gives each field to an EntryExpander, which measures it,
 * writes it into a buffer of that size and passes it to a PathBuilder that drops repeats.
 * Measuring and writing must step through the text alike, or the buffer would not fit.
 */
#include "location/run_path.hpp"

#include <cstring>
#include <string_view>

#include "foundation/alloc_seam.hpp"
#include "foundation/memory.hpp"
#include "foundation/text_view.hpp"
#include "location/path_builder.hpp"
#include "vemi.h"

namespace vemi {
namespace {

enum class Token { none, origin, platform, lib };

// The bytes that would continue a name without braces: "$LIB_x" holds no token, "$LIB-x" does.
bool is_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The token that `text` (just behind a '$') starts with, and its length
// including any braces.
Token token_at(std::string_view text, std::size_t &length) noexcept {
  static constexpr struct {
    std::string_view name;
    Token token;
  } names[] = {{"ORIGIN", Token::origin}, {"PLATFORM", Token::platform}, {"LIB", Token::lib}};
  const bool braced = !text.empty() && text.front() == '{';
  for (const auto &[name, token] : names) {
    if (braced) {
      // The size is checked first so that the index of the closing brace lies inside the text.
      // "{LIB}" gives 3 + 2 = 5.
      if (text.size() >= name.size() + 2 && subview(text, 1, name.size()) == name &&
          text[name.size() + 1] == '}') {
        length = name.size() + 2;
        return token;
      }
    } else if (subview(text, 0, name.size()) == name &&
               (text.size() == name.size() || !is_name_byte(text[name.size()]))) {
      length = name.size();
      return token;
    }
  }
  // The length is not written here, so callers may use it only after a match.
  return Token::none;
}

class EntryExpander {
public:
  explicit EntryExpander(const RunPathTokens &tokens) noexcept : tokens_(tokens) {}

  // Adds the expansion of one entry to `dirs`, unless the entry goes. False
  // when out of memory.
  bool add(std::string_view entry, PathBuilder &dirs) noexcept {
    std::size_t size = 0;
    // An entry that goes is no failure: true lets the caller carry on with the next one.
    if (!measure(entry, size))
      return true;
    owned_str text(static_cast<char *>(rt_malloc(size + 1)));
    if (!text)
      return false;
    char *out = text.get();
    for (std::size_t i = 0; i < entry.size();) {
      std::size_t length = 0;
      const Token token = entry[i] == '$' ? token_at(subview(entry, i + 1), length) : Token::none;
      if (token == Token::none) {
        *out++ = entry[i++];
        continue;
      }
      // measure() has already turned away $LIB and tokens without a value, so anything but origin
      // is platform here and the value is not null.
      const char *value = token == Token::origin ? tokens_.origin : tokens_.platform;
      const std::size_t value_length = std::strlen(value);
      std::memcpy(out, value, value_length);
      out += value_length;
      i += 1 + length;
    }
    *out = '\0';
    const std::string_view dir(text.get(), size);
    // A value may bring in a separator of its own, and the joined list would then read this one
    // entry as several directories.
    if (dir.find(QX_PATHSEP_CHAR) != std::string_view::npos)
      return true;
    return dirs.add(dir);
  }

private:
  // The length of the expansion; false when the entry goes.
  bool measure(std::string_view entry, std::size_t &size) const noexcept {
    if (entry.empty())
      return false;
    for (std::size_t i = 0; i < entry.size();) {
      std::size_t length = 0;
      const Token token = entry[i] == '$' ? token_at(subview(entry, i + 1), length) : Token::none;
      switch (token) {
      case Token::none:
        ++size;
        ++i;
        // Goes on with the loop, whereas the break of the token cases leaves only the switch and
        // reaches the step over '$' and the token.
        continue;
      case Token::origin:
        if (tokens_.secure || tokens_.origin == nullptr)
          return false;
        size += std::strlen(tokens_.origin);
        break;
      case Token::platform:
        if (tokens_.platform == nullptr)
          return false;
        size += std::strlen(tokens_.platform);
        break;
      case Token::lib:
        return false;
      }
      i += 1 + length;
    }
    // An entry made only of tokens with empty values expands to nothing and goes as well.
    return size > 0;
  }

  // Held by reference, so the tokens must outlive the expander.
  const RunPathTokens &tokens_;
};

} // namespace

bool mentions_origin(const char *text) noexcept {
  // The search resumes one byte after each '$', so the token in "$$ORIGIN" is found at the second
  // one.
  for (const char *dollar = std::strchr(text, '$'); dollar != nullptr;
       dollar = std::strchr(dollar + 1, '$')) {
    std::size_t length = 0;
    if (token_at(dollar + 1, length) == Token::origin)
      return true;
  }
  return false;
}

owned_str expand_origin(const char *text, const char *origin) noexcept {
  if (origin == nullptr || !mentions_origin(text))
    return owned_str(qx__strdup(text));
  const std::string_view in(text);
  const std::size_t origin_length = std::strlen(origin);
  std::size_t size = 1;
  // The first pass only counts, as out is empty; the second allocates and writes. "$ORIGIN/x" with
  // the origin "/opt" counts 4 + 2, so size becomes 7 with the NUL.
  for (int pass = 0; pass < 2; ++pass) {
    owned_str out;
    if (pass == 1) {
      out.reset(static_cast<char *>(qx__malloc(size)));
      if (!out)
        return out;
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < in.size();) {
      std::size_t length = 0;
      // $PLATFORM and $LIB fall to the other branch and are copied byte by byte as they stand.
      if (in[i] == '$' && token_at(subview(in, i + 1), length) == Token::origin) {
        if (out)
          std::memcpy(out.get() + written, origin, origin_length);
        written += origin_length;
        i += 1 + length;
      } else {
        if (out)
          out.get()[written] = in[i];
        ++written;
        ++i;
      }
    }
    if (out) {
      out.get()[written] = '\0';
      return out;
    }
    size = written + 1;
  }
  return owned_str();
}

BuiltPathList expand_run_path(const char *raw, const RunPathTokens &tokens) noexcept {
  PathBuilder dirs;
  EntryExpander expander(tokens);
  std::string_view rest(raw != nullptr ? raw : "");
  while (!rest.empty()) {
    const std::size_t end = rest.find(QX_PATHSEP_CHAR);
    // False means out of memory alone; the directories gathered so far are freed with the builder.
    if (!expander.add(subview(rest, 0, end), dirs))
      return BuiltPathList{};
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return BuiltPathList{true, dirs.take()};
}

} // namespace vemi
