// A stand-in for a running application: sleeps until killed. With "--ignore-term" it ignores
// SIGTERM, like an application that does not quit when asked. It writes "ready" to standard
// output once its signal disposition is in place.
#include <csignal>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0)
        std::signal(SIGTERM, SIG_IGN);
    (void)!::write(STDOUT_FILENO, "ready\n", 6);
    for (;;)
        ::pause();
}
