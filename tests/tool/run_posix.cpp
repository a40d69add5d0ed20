// Running a program with its standard streams on files: fork and execv.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "run_tool.hpp"

namespace vemi_test {

// Runs a child process and reports its exit status, and makes or removes a directory holding one
// copied file, all through POSIX calls.
const char *const null_device = "/dev/null";
const char *const unwritable_output = "/dev/full";

int run_redirected(const std::vector<std::string> &args, const std::string &in,
                   const std::string &out, const std::string &err) {
  // execv wants pointers to writable characters. They point into copies, which must not change or
  // go away before the call.
  std::vector<std::string> copies(args);
  std::vector<char *> argv;
  for (std::string &arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open(in.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves with _exit, so it neither flushes stdio buffers copied from the parent nor
    // runs its exit handlers. The parent sees 126 when a stream failed, 127 when execv did.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  // A child ended by a signal has no exit status and gives -1.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    return WEXITSTATUS(wstatus);
  return -1;
}

std::string copy_into_new_dir(const std::string &from, const std::string &dir,
                              const std::string &name) {
  if (mkdir(dir.c_str(), 0755) != 0)
    return "";
  const std::string to = dir + "/" + name;
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in && out ? to : "";
}

void remove_copy(const std::string &dir, const std::string &name) {
  unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

bool python_reads_json() { return access("/usr/bin/python3", X_OK) == 0; }

} // namespace vemi_test
