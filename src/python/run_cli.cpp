/*
 * Reports the command line as unavailable, and ends the process with status 1 if a command line is
 * run anyway.
 */
#include "python/run_cli.hpp"

#include <cstdlib>

namespace velk::python {

bool cli_available() { return false; }

void run_cli(std::vector<std::string>) { std::exit(1); }

}  // namespace velk::python
