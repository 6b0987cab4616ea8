// The command line: the command tree, its flags, the initializer and the
// actions. Runs on the main thread.
#pragma once

namespace cmd {

// Parses the arguments, runs the selected command and returns the process's
// exit status. Parser errors print their messages and give status 1.
int Execute(int argc, char** argv);

}  // namespace cmd
