/*
 * Starts a Python server as a child process and talks to it through pipes and files. The
 * constructor reads listener lines from the child's standard output until "ready", filling the
 * port map that port() and origin() look up. From then on setRoutes() and requests() work through
 * files in m_dir, the folder passed to the server.
 */
#include "support/update_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

extern char** environ;

namespace testing_support {

UpdateServer::UpdateServer() {
    int out[2];
    int in[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes on
    // 0 and 1 lack the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = VELDRA_UPDATE_SERVER_SCRIPT;
    std::string dir = m_dir.path();
    const char* argv[] = {"python3", script.c_str(), "--dir", dir.c_str(), "--watch-stdin", nullptr};
    int rc = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    if (rc != 0) {
        // With -1 here running() is false and stopChild() does nothing.
        m_pid = -1;
        ::close(out[0]);
        ADD_FAILURE() << "cannot start the update server";
        return;
    }
    FILE* lines = ::fdopen(out[0], "r");
    char line[256];
    bool ready = false;
    // The parent has closed its copy of out[1], so a child that exits early causes end of file and
    // the loop ends with ready still false.
    while (std::fgets(line, sizeof line, lines) != nullptr) {
        std::string text(line);
        if (text == "ready\n") {
            ready = true;
            break;
        }
        char name[64];
        char host[64];
        unsigned port = 0;
        // The width 63 leaves room for the terminator. A line "https ::1 8443" stores 8443 under
        // "https ::1"; lines without three such fields are skipped.
        if (std::sscanf(line, "%63s %63s %u", name, host, &port) == 3)
            m_ports[std::string(name) + " " + host] = static_cast<std::uint16_t>(port);
    }
    std::fclose(lines);
    if (!ready) {
        m_ports.clear();
        ADD_FAILURE() << "the update server did not start";
    }
}

UpdateServer::~UpdateServer() {
    // The child sees end of file on its standard input before SIGTERM arrives. m_dir is destroyed
    // after this body, so the folder outlasts the wait for the child.
    if (m_stdin >= 0)
        ::close(m_stdin);
    stopChild(m_pid);
}

std::uint16_t UpdateServer::port(std::string_view listener, std::string_view host) const {
    auto found = m_ports.find(std::string(listener) + " " + std::string(host));
    if (found == m_ports.end()) {
        ADD_FAILURE() << "no listener " << listener << " on " << host;
        return 0;
    }
    return found->second;
}

std::string UpdateServer::origin(std::string_view listener, std::string_view host) const {
    std::string scheme = listener == "http" ? "http" : "https";
    // A colon marks an IPv6 address: "::1" becomes "[::1]", which keeps its colons apart from the
    // one before the port.
    std::string shown = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return scheme + "://" + shown + ":" + std::to_string(port(listener, host));
}

void UpdateServer::setRoutes(const nlohmann::json& routes) const {
    // Renaming within one folder replaces the file in a single step, so a reader never opens
    // half-written routes.
    std::string temporary = m_dir / "routes.json.new";
    writeFile(temporary, routes.dump());
    if (std::rename(temporary.c_str(), (m_dir / "routes.json").c_str()) != 0)
        ADD_FAILURE() << "cannot replace the routes";
}

std::vector<nlohmann::json> UpdateServer::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream log(m_dir / "requests.jsonl");
    std::string line;
    while (std::getline(log, line))
        out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace testing_support
