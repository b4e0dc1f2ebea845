// The uninstall manager: the extractor running under the file name "uninstall" in a channel
// root. Its command line (after the program name, at most four arguments) selects one of three
// commands.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace extractor {

struct MacosManagerCommand {
    enum class Kind : std::uint8_t { Uninstall, RefreshMetadata, BootstrapInstall };
    Kind kind = Kind::Uninstall;
    bool deleteData = false;  // Uninstall
    bool quiet = false;       // Uninstall
    std::string rootPath;     // BootstrapInstall
};

base::Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string> arguments);
base::Result<void> uninstallMacos(bool deleteData, bool quiet);
base::Result<void> bootstrapMacosInstall(std::string_view rootPath);
base::Result<void> refreshMacosUninstallMetadata();

}  // namespace extractor
