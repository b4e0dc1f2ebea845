// veldra-nowplaying: reports the system's now-playing state as JSON lines on standard output.
#include <string>
#include <vector>

#include "runner.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    nowplaying::runHelper(nowplaying::Runner::fromArguments(arguments));
    return 0;
}
