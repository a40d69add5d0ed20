// The commands of vemi, one file each.
#pragma once

#include "cli.hpp"

namespace vemi_tool {

int run_open(const Command &command, const Options &options);
int run_sym(const Command &command, const Options &options);
int run_list(const Command &command, const Options &options);
int run_descriptor(const Command &command, const Options &options);
int run_trace(const Command &command, const Options &options);
int run_tree(const Command &command, const Options &options);
int run_inspect(const Command &command, const Options &options);

} // namespace vemi_tool
