// Running a program with its standard streams on files, for the tool's tests;
// run_posix.cpp and run_windows.cpp do it the host's way.
#pragma once

#include <string>
#include <vector>

namespace vemi_test {

// The host's empty input.
extern const char *const null_device;

// As the output of run_redirected, a stream on which every write fails: the
// device that is always full on POSIX hosts, the empty device opened for
// reading only on Windows, which has no full one.
extern const char *const unwritable_output;

// Runs the program `args[0]` with the arguments `args`, its standard input
// read from `in`, its standard output and error written to `out` and `err`.
// Returns its exit status, or -1 when it could not be run or did not exit.
int run_redirected(const std::vector<std::string> &args, const std::string &in,
                   const std::string &out, const std::string &err);

// Makes the directory `dir` (a UTF-8 name, in an existing one) and copies the
// file `from` into it as `name`, through the host's Unicode calls; returns
// the copy's path, or "" when either failed. remove_copy takes both away.
std::string copy_into_new_dir(const std::string &from, const std::string &dir,
                              const std::string &name);
void remove_copy(const std::string &dir, const std::string &name);

// True where Python can be asked whether a text is JSON.
bool python_reads_json();

} // namespace vemi_test
