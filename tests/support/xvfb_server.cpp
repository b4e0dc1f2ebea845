/*
 * Runs Xvfb as a child process on a randomly picked display number. The constructor calls start()
 * up to 20 times, until one call sets m_display. start() takes the child's report on a pipe as
 * proof that it is up.
 */
#include "support/xvfb_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_dir.h"

namespace testing_support {

XvfbServer::XvfbServer() {
    std::srand(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    // Candidates run from 1000 to 30999.
    for (int attempt = 0; attempt < 20 && m_display.empty(); ++attempt)
        start(1000 + std::rand() % 30000);
}

XvfbServer::~XvfbServer() {
    stopChild(m_pid);
}

// False when that display was taken or the server did not come up.
bool XvfbServer::start(int number) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The write end has no close-on-exec flag, so Xvfb inherits it under this same number.
    std::string fdText = std::to_string(fds[1]);
    std::string displayText = ":" + std::to_string(number);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl would never trigger the signal; a changed parent id
        // reveals that.
        if (::getppid() != parent)
            ::_exit(1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDERR_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::execlp("Xvfb", "Xvfb", displayText.c_str(), "-displayfd", fdText.c_str(), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string reported;
    char c;
    // If Xvfb exits without reporting, read returns 0 and reported stays empty.
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        reported += c;
    ::close(fds[0]);
    if (pid <= 0)
        return false;
    if (reported.empty()) {
        stopChild(pid);
        return false;
    }
    m_pid = pid;
    m_display = ":" + reported;
    return true;
}

}  // namespace testing_support
