// Fixed macOS system locations on Linux. A path such as "/usr/bin/open" or a framework folder is
// looked up below the folder named by MACOS_SYSTEM_ROOT when that variable is set and non-empty,
// and used as it stands otherwise; tests and the demo put stand-in tools and files there. Shared
// by the extractor and the now-playing helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kSystemRootVariable = "MACOS_SYSTEM_ROOT";

// macosPath (starting with "/") below root, trailing "/" of root dropped; macosPath itself when
// root is absent or empty.
std::string systemPath(std::string_view macosPath, std::optional<std::string_view> root);

// The same with MACOS_SYSTEM_ROOT read from the process environment.
std::string systemPath(std::string_view macosPath);

}  // namespace platform
