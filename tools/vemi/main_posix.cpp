// The tool's entry point on POSIX hosts, whose arguments are bytes already.
#include "commands.hpp"

int main(int argc, char **argv) { return vemi_tool::main_utf8(argc, argv); }
