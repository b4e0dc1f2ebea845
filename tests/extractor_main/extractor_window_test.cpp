// The extractor's preview with a display: the progress goes to the installer window, so standard
// error carries the phase lines without the terminal heading. Runs its own Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_program.h"
#include "support/temp_dir.h"

namespace {

using testing_support::runProgram;

// An X server on a display number it picks itself; stopped with the fixture.
class XServer {
public:
    XServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        ::fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
        pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(1);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        std::string number;
        while (m_pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            display = ":" + number;
    }
    ~XServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    std::string display;

private:
    pid_t m_pid = -1;
};

TEST(ExtractorWindow, ErrorPreviewUsesTheWindow) {
    XServer server;
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    testing_support::TempDir home;
    const std::string extractor = EXTRACTOR_PATH;
    auto run = runProgram(extractor, {extractor},
                          {"HOME=" + home.path(), "DISPLAY=" + server.display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                           "GSETTINGS_BACKEND=memory", "FERROWICK_INSTALLER_UI_AUTOCLOSE=1",
                           "FERROWICK_INSTALLER_UI_PREVIEW=error",
                           // The toolkit keeps caches for the life of the process.
                           "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "Preparing installation...\nDecompressing application...\nExtracting application files...\n"
              "Installing application files...\nCreating shortcuts and integration...\nInstallation failed.\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
