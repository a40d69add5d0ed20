// Running a program with its standard streams on files: CreateProcessW, with
// the arguments in UTF-16 and quoted as the C runtime reads them back.
#include <windows.h>

#include "../support/wide_text.hpp"
#include "run_tool.hpp"

namespace vemi_test {

namespace {

// A backslash is itself except before a quote, where each one is doubled.
void append_quoted(std::wstring &line, const std::wstring &arg) {
  // An empty argument must take the quoted path: unquoted it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows their meaning. One before a quote
    // becomes 1 * 2 + 1 = 3: two for itself, one to escape the quote. Before any other character
    // the count stays.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows, so trailing backslashes are doubled too; otherwise the last one
  // would escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE open_inherited(const std::string &path, bool write) {
  // The TRUE makes the handle inheritable; without it the child could not use the stream.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

const char *const null_device = "NUL";
const char *const unwritable_output = "NUL, opened for reading only";

int run_redirected(const std::vector<std::string> &args, const std::string &in,
                   const std::string &out, const std::string &err) {
  std::wstring line;
  for (const std::string &arg : args) {
    if (!line.empty())
      line += L' ';
    append_quoted(line, wide(arg));
  }
  // The text of unwritable_output is a marker, not a path: it selects a handle opened for reading,
  // on which the child's writes fail.
  const HANDLE streams[3] = {open_inherited(in, false),
                             out == unwritable_output ? open_inherited(null_device, false)
                                                      : open_inherited(out, true),
                             open_inherited(err, true)};
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = streams[0];
  startup.hStdOutput = streams[1];
  startup.hStdError = streams[2];
  PROCESS_INFORMATION process = {};
  bool started = false;
  // CreateProcessW may write into its command line, hence line.data() on a local string. Its TRUE
  // lets the child inherit the three handles.
  if (streams[0] != INVALID_HANDLE_VALUE && streams[1] != INVALID_HANDLE_VALUE &&
      streams[2] != INVALID_HANDLE_VALUE)
    started = CreateProcessW(wide(args.at(0)).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &process) != 0;
  // The child has its own inherited handles, so these are closed whether or not it started.
  for (HANDLE stream : streams)
    if (stream != INVALID_HANDLE_VALUE)
      CloseHandle(stream);
  if (!started)
    return -1;
  DWORD code = 0;
  const bool exited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // A crash is an exit code here too: 0xC0000005 comes back as -1073741819, not -1.
  return exited ? static_cast<int>(code) : -1;
}

std::string copy_into_new_dir(const std::string &from, const std::string &dir,
                              const std::string &name) {
  const std::string to = dir + "\\" + name;
  // A directory that already exists fails the first call, and then nothing is copied.
  if (CreateDirectoryW(wide(dir).c_str(), nullptr) == 0 ||
      CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE) == 0)
    return "";
  return to;
}

void remove_copy(const std::string &dir, const std::string &name) {
  // The file goes first, since RemoveDirectoryW removes only an empty directory.
  DeleteFileW(wide(dir + "\\" + name).c_str());
  RemoveDirectoryW(wide(dir).c_str());
}

// Python here is a program of the host under Wine, or not there at all.
bool python_reads_json() { return false; }

} // namespace vemi_test
