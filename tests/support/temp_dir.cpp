/*
 * Gives tests a scratch folder that lives as long as its TempDir object, plus helpers for files,
 * shell commands, polling and child processes. Folder removal and makeDirs go through runShell,
 * where the path stands inside single quotes and so must not contain one. waitFor and stopChild
 * poll with short sleeps.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/io_context.h"

namespace testing_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veldra-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so afterwards pattern itself is the folder's
    // path.
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    m_path = pattern;
}

TempDir::~TempDir() {
    // Tests may leave read-only folders behind; make everything writable before removing it.
    runShell("chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'");
}

platform::UniqueFd TempDir::open() const {
    return platform::UniqueFd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string& path) {
    struct stat st{};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) { runShell("mkdir -p '" + path + "'"); }

int runShell(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1)
        return -1;
    // A shell ended by a signal gives 128 plus the signal number: SIGKILL (9) becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready())
            return true;
        // The deadline is checked after ready(), so even a zero limit tests the condition once.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void stopChild(int pid) {
    // kill() treats 0 and negative ids as process groups or every process, so the -1 of a server
    // that never started must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // 500 checks 10 ms apart give the child about 5 seconds.
    for (int check = 0; check < 500; ++check) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace testing_support
