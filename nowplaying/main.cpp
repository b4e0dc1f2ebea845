// veldra-nowplaying: reports the system's now-playing state as JSON lines on standard output.
#include <string>
#include <vector>

#include "runner.h"

int main(int argc, char** argv) {
    // A program can be started with no arguments at all, not even its own name.
    std::vector<std::string> arguments;
    if (argc > 1)
        arguments.assign(argv + 1, argv + argc);
    nowplaying::runHelper(nowplaying::Runner::fromArguments(arguments));
    return 0;
}
