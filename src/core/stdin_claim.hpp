// Who reads the process's standard input. A reader that consumes it as data
// (the stdin connector) claims it; a prompt that would otherwise read its
// answer from standard input then asks on the controlling terminal instead,
// so that a person's answer never becomes data and a data line never an
// answer.
#pragma once

namespace velk::core {

// Marks standard input as claimed for the rest of the process's life.
void claim_standard_input();
bool standard_input_claimed();

}  // namespace velk::core
