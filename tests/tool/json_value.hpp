// A strict JSON reader for checking what the tool prints: the whole text must
// be one value (RFC 8259), or there is no result.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemi_test {

// Turns a text into a tree of Json nodes, or into nothing when the text is not exactly one JSON
// value. JsonReader::parse works by recursive descent: value looks at the next character and hands
// over to the method for that kind, which fills a node and moves the shared position at_ forward.
// A false from any of these grammar methods ends the whole parse. Callers then walk the tree with
// operator[], which answers a shared null node for what is absent, so lookups can be chained
// without checks.
struct Json {
  enum class Type { null, boolean, number, string, array, object };
  // Tells which field below holds the value. The others keep their defaults, so the string of a
  // number reads as "".
  Type type = Type::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> items;       // of an array; of an object, its values
  std::vector<std::string> keys; // of an object, in order

  bool is(Type t) const { return type == t; }
  // A missing member or element reads as null.
  const Json &operator[](const std::string &key) const {
    // keys[i] names items[i], and the first match wins: in {"a":1,"a":2} the key "a" gives 1.
    for (std::size_t i = 0; type == Type::object && i < keys.size(); ++i)
      if (keys[i] == key)
        return items[i];
    return none();
  }
  const Json &operator[](std::size_t i) const {
    // An object fills items too, so without the type test index 0 of {"a":1} would give 1 instead
    // of null.
    return type == Type::array && i < items.size() ? items[i] : none();
  }
  std::size_t size() const { return items.size(); }

private:
  static const Json &none() {
    static const Json null_value;
    // The static lives on after the Json that was asked, so the reference does not dangle.
    return null_value;
  }
};

class JsonReader {
public:
  static std::optional<Json> parse(std::string_view text) {
    JsonReader reader(text);
    Json value;
    reader.space();
    if (!reader.value(value, 0))
      return std::nullopt;
    reader.space();
    // Text left over fails the parse: "01" reads as 0 and stops with at_ at 1 of 2.
    if (reader.at_ != text.size())
      return std::nullopt;
    return value;
  }

private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool more() const { return at_ < text_.size(); }
  // A NUL byte in the text looks like the end here, so callers that must tell them apart also ask
  // more().
  char peek() const { return more() ? text_[at_] : '\0'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++at_;
  }
  bool take(char c) {
    if (peek() != c || !more())
      return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w)
      return false;
    at_ += w.size();
    return true;
  }

  bool value(Json &out, int depth) {
    // The outermost value has depth 0 and each array or object adds 1, which bounds the recursion:
    // 65 nested empty arrays pass, 66 fail.
    if (depth > 64)
      return false;
    switch (peek()) {
    case '{':
      return object(out, depth);
    case '[':
      return array(out, depth);
    case '"':
      out.type = Json::Type::string;
      return string(out.string);
    case 't':
      out.type = Json::Type::boolean;
      out.boolean = true;
      return word("true");
    case 'f':
      out.type = Json::Type::boolean;
      return word("false");
    case 'n':
      // Callers pass a fresh Json, so its type is null already.
      return word("null");
    default:
      // Any other character, and the end of the text, fails in number for want of a digit.
      return number(out);
    }
  }

  bool object(Json &out, int depth) {
    out.type = Json::Type::object;
    ++at_;
    space();
    if (take('}'))
      return true;
    for (;;) {
      std::string key;
      Json member;
      space();
      // string skips its first character unseen, so the quote is checked here. This also refuses
      // the trailing comma of {"a":1,}.
      if (peek() != '"' || !string(key))
        return false;
      space();
      if (!take(':'))
        return false;
      space();
      if (!value(member, depth + 1))
        return false;
      // Key and value are stored together, only once both are read, which keeps the two vectors
      // the same length.
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(member));
      space();
      if (take('}'))
        return true;
      if (!take(','))
        return false;
    }
  }

  bool array(Json &out, int depth) {
    out.type = Json::Type::array;
    ++at_;
    space();
    // Only here may the bracket close without a value before it; after a comma the loop demands
    // one, so [1,] fails.
    if (take(']'))
      return true;
    for (;;) {
      Json item;
      space();
      if (!value(item, depth + 1))
        return false;
      out.items.push_back(std::move(item));
      space();
      if (take(']'))
        return true;
      if (!take(','))
        return false;
    }
  }

  bool hex4(std::uint32_t &code) {
    if (at_ + 4 > text_.size())
      return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  static void append_utf8(std::string &out, std::uint32_t code) {
    // The first byte carries the high bits and each later one six more: 0xe9 becomes 0xc3 0xa9.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool string(std::string &out) {
    ++at_; // the opening quote
    while (more()) {
      // Unsigned, or where char is signed the bytes of UTF-8 text would be negative and fail as
      // control characters.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (!more())
        return false;
      const char e = text_[at_++];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t code;
        if (!hex4(code))
          return false;
        if (code >= 0xd800 && code <= 0xdbff) {
          std::uint32_t low;
          if (!word("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff)
            return false;
          // Each half of a surrogate pair gives ten bits: d83d and de00 make 0x10000 + 0xf400 +
          // 0x200 = 0x1f600.
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code <= 0xdfff) {
          return false;
        }
        append_utf8(out, code);
        break;
      }
      default:
        return false;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t start = at_;
    while (peek() >= '0' && peek() <= '9' && more())
      ++at_;
    return at_ > start;
  }

  bool number(Json &out) {
    const std::size_t start = at_;
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits())
      return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!take('+'))
        take('-');
      if (!digits())
        return false;
    }
    out.type = Json::Type::number;
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    out.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

} // namespace vemi_test
