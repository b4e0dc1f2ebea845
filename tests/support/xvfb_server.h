// A private X server for tests that need a display: Xvfb on a display number far above the usual
// ones, so that parallel test processes and programs expecting :0, :1, ... never meet it. The
// server ends with the object, and with the test process even when that crashes.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":number" of the running server; empty when none could be started.
    const std::string& display() const { return m_display; }

private:
    bool start(int number);

    std::string m_display;
    pid_t m_pid = -1;
};

}  // namespace testing_support
