// Runs a program as a child process with exactly the given arguments and environment, and
// collects its exit status, standard output and standard error. Standard error can instead go
// to a pseudo-terminal, to see what the program writes to a terminal.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ProgramRun {
    int status = -1;  // exit status; -1 when the child did not exit normally
    int signal = 0;   // the signal that ended the child, if one did
    std::string out;
    std::string err;
};

// ClosedPipe: a pipe whose reading end is already closed, so every write to it fails.
enum class ErrorStream { Pipe, Terminal, ClosedPipe };

// The pointer array of exec's argument and environment lists: the texts' own, then a null.
std::vector<char*> pointers(std::vector<std::string>& texts);

// Reads each descriptor into its sink until every one reports its end (a pseudo-terminal master
// reports EIO once the last slave is closed); the descriptors stay open.
void drain(const std::vector<int>& descriptors, const std::vector<std::string*>& sinks);

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, ErrorStream errorStream = ErrorStream::Pipe);

}  // namespace testing_support
