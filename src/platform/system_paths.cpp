/*
 * Places an absolute path below an optional root folder by joining text alone; the file system is
 * not consulted.
 */
#include "platform/system_paths.h"

#include <cstdlib>

namespace platform {

std::string systemPath(std::string_view macosPath, std::optional<std::string_view> root) {
    if (!root || root->empty())
        return std::string(macosPath);
    std::string_view base = *root;
    // One character is kept, so "///" becomes "/" and takes the return below, while "/tmp/r//"
    // with "/usr/bin/open" gives "/tmp/r/usr/bin/open".
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    if (base == "/")
        return std::string(macosPath);
    std::string out(base);
    out += macosPath;
    return out;
}

std::string systemPath(std::string_view macosPath) {
    const char* root = std::getenv(std::string(kSystemRootVariable).c_str());
    if (root == nullptr)
        return systemPath(macosPath, std::nullopt);
    return systemPath(macosPath, std::string_view(root));
}

}  // namespace platform
