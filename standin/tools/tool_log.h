// Shared by the stand-in system tools: appending one JSON line per call to the file that an
// environment variable names, so that tests can read what the tool was asked to do.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string jsonArguments(int argc, char** argv) {
    std::string out = "[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            out += ',';
        out += jsonString(argv[i]);
    }
    return out + "]";
}

// Appends line and a line feed in one write; no log variable, no record.
inline void appendRecord(const char* variable, const std::string& line) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path);
        std::exit(70);
    }
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::exit(70);
    ::close(fd);
}

}  // namespace standin
