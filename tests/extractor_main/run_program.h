// Runs a program as a child process with exactly the given arguments and environment, and
// collects its exit status, standard output and standard error. Standard error can instead go
// to a pseudo-terminal, to see what the program writes to a terminal.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ProgramRun {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
};

enum class ErrorStream { Pipe, Terminal };

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, ErrorStream errorStream = ErrorStream::Pipe);

}  // namespace testing_support
