// Running a program with its standard streams on files, for the tool's tests;
// run_posix.cpp and run_windows.cpp do it the host's way.
#pragma once

#include <string>
#include <vector>

namespace vemi_test {

// The host's empty input.
extern const char *const null_device;

// Runs the program `args[0]` with the arguments `args`, its standard input
// read from `in`, its standard output and error written to `out` and `err`.
// Returns its exit status, or -1 when it could not be run or did not exit.
int run_redirected(const std::vector<std::string> &args, const std::string &in,
                   const std::string &out, const std::string &err);

// True where Python can be asked whether a text is JSON.
bool python_reads_json();

} // namespace vemi_test
