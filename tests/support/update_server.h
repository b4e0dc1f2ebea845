// Runs tests/support/update_server.py for one test: HTTP and HTTPS on 127.0.0.1, 127.0.0.2 and
// [::1], with test certificates and a system root whose keychain files trust them. The test
// drives it by replacing its routes and reads back every request it received. The server stops
// when this object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace testing_support {

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    bool running() const { return m_pid > 0 && !m_ports.empty(); }

    // listener: "http", "https", "https-wrong-host", "https-expired", "https-untrusted";
    // host: "127.0.0.1", "127.0.0.2" or "::1". Fails the test for an unknown pair.
    std::uint16_t port(std::string_view listener, std::string_view host = "127.0.0.1") const;
    // "scheme://host:port" (IPv6 in brackets); the https-* listeners are https URLs.
    std::string origin(std::string_view listener, std::string_view host = "127.0.0.1") const;

    // The folder to set as MACOS_SYSTEM_ROOT.
    std::string systemRoot() const { return m_dir / "root"; }
    const TempDir& dir() const { return m_dir; }

    // Replaces the routes (see update_server.py for the members of a route).
    void setRoutes(const nlohmann::json& routes) const;
    // Every request received so far, oldest first.
    std::vector<nlohmann::json> requests() const;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::map<std::string, std::uint16_t, std::less<>> m_ports;  // "listener host"
};

}  // namespace testing_support
