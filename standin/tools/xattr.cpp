// Stand-in for the system tool "xattr". Every call appends one JSON line to the file named by
// STANDIN_XATTR_LOG:
//     {"args":["-r","-d","com.apple.quarantine","/path/Example.app"]}
// then ends as STANDIN_XATTR_OUTCOME says: a decimal number is the exit status (default 0),
// "kill" ends it by SIGKILL, "signal:N" by signal N. A missing xattr is a PATH without this one.
#include <signal.h>

#include <cstring>
#include <string>

#include "tool_log.h"

int main(int argc, char** argv) {
    standin::appendRecord("STANDIN_XATTR_LOG", "{\"args\":" + standin::jsonArguments(argc, argv) + "}");
    const char* outcome = std::getenv("STANDIN_XATTR_OUTCOME");
    if (outcome == nullptr || *outcome == '\0')
        return 0;
    int signalNumber = 0;
    if (std::strcmp(outcome, "kill") == 0)
        signalNumber = SIGKILL;
    else if (std::strncmp(outcome, "signal:", 7) == 0)
        signalNumber = std::atoi(outcome + 7);
    if (signalNumber > 0) {
        ::signal(signalNumber, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signalNumber);
        return 125;  // the signal did not end the process
    }
    return std::atoi(outcome);
}
