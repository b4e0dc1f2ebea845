// Start-up and exit of the extractor process. Before any role runs: an alternate signal stack on
// the main thread (the pool's workers get their own), do-nothing handlers for SIGIO and SIGPIPE,
// the environment read into a map, and the worker pool of the process-wide I/O context with one
// worker fewer than the machine has logical processors. Then the entry runs; its result is the
// exit status: 0 on success, otherwise 1 after one line "error: <ErrorName>" on standard error.
#pragma once

#include <string>

#include "base/error.h"

namespace extractor {

// The failure line, with or without the terminal colour escapes.
enum class ExitLineStyle : unsigned char { Plain, Colour };
std::string exitLine(base::Error error, ExitLineStyle style);

// Everything main does; returns the exit status.
int runProcess(int argc, char** argv, char** envp);

}  // namespace extractor
