// The bridge from `cli_main` to the command line.
#pragma once

#include <string>
#include <vector>

namespace velk::python {

// True when this build carries the command line.
bool cli_available();

// Runs one command line (program name first) on the calling thread, without
// the GIL. Returns only when the command succeeded; help, version, usage
// errors and failed commands end the process with their exit status.
void run_cli(std::vector<std::string> argv);

}  // namespace velk::python
