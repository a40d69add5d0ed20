// The commands of vemi, one file each.
#pragma once

#include "cli.hpp"

namespace vemi_tool {

// The whole run of the tool, on arguments in UTF-8; the host's entry point
// (main_posix.cpp, main_windows.cpp) calls it.
int main_utf8(int argc, char **argv);

int run_open(const Command &command, const Options &options);
int run_sym(const Command &command, const Options &options);
int run_list(const Command &command, const Options &options);
int run_descriptor(const Command &command, const Options &options);
int run_trace(const Command &command, const Options &options);
int run_tree(const Command &command, const Options &options);
int run_inspect(const Command &command, const Options &options);

} // namespace vemi_tool
