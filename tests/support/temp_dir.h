// Test helpers: a temporary folder removed at the end of the test, and small file helpers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(std::string_view relative) const { return m_path + "/" + std::string(relative); }
    // An open handle on the folder itself.
    platform::UniqueFd open() const;

private:
    std::string m_path;
};

void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);
// Runs a shell command and returns its exit status (the test fails on a spawn error).
int runShell(const std::string& command);

// The standard output of a shell command.
std::string capture(const std::string& command);

// Polls until ready() holds, at most for limit; whether it came to hold.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// Ends a helper process the test started (a server): SIGTERM, then SIGKILL when it has not exited
// within a few seconds, so that a server stuck in its own shutdown cannot hang the test.
void stopChild(int pid);

}  // namespace testing_support
