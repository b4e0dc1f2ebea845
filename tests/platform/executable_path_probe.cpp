// Prints what IoContext::executablePath() says (the path, or "error: Name") once standard input
// gives it a byte or ends. It writes "ready" first, so that a test can replace or remove this
// program's file between its start and the question.
#include <unistd.h>

#include <string>

#include "platform/io_context.h"

int main() {
    (void)!::write(STDOUT_FILENO, "ready\n", 6);
    char go = 0;
    (void)!::read(STDIN_FILENO, &go, 1);
    auto path = platform::IoContext::process().executablePath();
    std::string line = path ? *path : "error: " + std::string(base::name(path.error()));
    line += "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    return 0;
}
