// The transfer-sim program: loads the files, serves them until SIGTERM or
// SIGINT (or until every file is done, with --exit-when-done), then writes
// the final state.
#pragma once

namespace sim {

// Runs the program with main's arguments; returns its exit status (0 after a
// clean stop, 1 on a start-up failure, 2 on a usage error).
int RunSimulator(int argc, char** argv);

}  // namespace sim
