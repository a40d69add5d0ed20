// The tool's entry point on Windows. The arguments come in UTF-16 and go on
// in UTF-8, which is what the library takes; the output goes out as the
// same UTF-8 bytes, with the same line ends, as on other hosts.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"

namespace {

// False for a string that is not valid UTF-16 (a lone surrogate).
bool to_utf8(const wchar_t *wide, std::string &utf8) {
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return false;
  utf8.resize(static_cast<std::size_t>(size));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8.data(), size, nullptr,
                          nullptr) != size)
    return false;
  utf8.pop_back(); // the converted NUL
  return true;
}

// A console shows the UTF-8 bytes as text while the tool runs; its code page
// comes back afterwards, for the programs that run in it next.
class ConsoleInUtf8 {
public:
  ConsoleInUtf8() : before_(GetConsoleOutputCP()) {
    if (before_ != 0)
      SetConsoleOutputCP(CP_UTF8);
  }
  ~ConsoleInUtf8() {
    if (before_ != 0)
      SetConsoleOutputCP(before_);
  }
  ConsoleInUtf8(const ConsoleInUtf8 &) = delete;
  ConsoleInUtf8 &operator=(const ConsoleInUtf8 &) = delete;

private:
  UINT before_;
};

} // namespace

int wmain(int argc, wchar_t **argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const ConsoleInUtf8 console;

  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!to_utf8(argv[i], arguments[static_cast<std::size_t>(i)])) {
      std::fprintf(stderr, "vemi: argument %d is not valid UTF-16\n", i);
      return vemi_tool::exit_usage;
    }
  }
  std::vector<char *> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string &argument : arguments)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return vemi_tool::main_utf8(argc, pointers.data());
}
