// The uninstall manager: the extractor running under the file name "uninstall". Its command line
// (after the program name, at most four arguments) selects one of three commands:
//   - uninstall (from the copy in a channel root, beside the uninstall manifest): asks what to
//     remove unless quiet, takes the channel root's lock (InstallationBusy while an install,
//     another uninstall or an update preparation holds it), refuses a recorded bundle that does
//     not prove it is the application (InvalidUninstallManifest, nothing changed), stops the
//     running application, then deletes the bundle, the installation's state and, on request,
//     its data folders;
//   - refresh: records the installed bundle's current version in the manifest;
//   - bootstrap (from the copy inside an application bundle): registers that bundle's
//     installation at a given channel root.
// Each command that works in the channel root removes the temporary files that an atomic write
// cut short left there.
// Everything runs on the main thread through the process-wide I/O context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace extractor {

struct MacosManagerCommand {
    enum class Kind : std::uint8_t { Uninstall, RefreshMetadata, BootstrapInstall };
    Kind kind = Kind::Uninstall;
    bool deleteData = false;  // Uninstall
    bool quiet = false;       // Uninstall
    std::string rootPath;     // BootstrapInstall
};

// The command grammar; arguments compare byte for byte, in a fixed order. Anything else is
// InvalidArguments.
base::Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string> arguments);
base::Result<void> uninstallMacos(bool deleteData, bool quiet);
base::Result<void> bootstrapMacosInstall(std::string_view rootPath);
base::Result<void> refreshMacosUninstallMetadata();

// Opens home/Library/<area>/<identifier>, one folder at a time without following a link. A
// missing folder anywhere on the way gives an empty handle; a file or a link in the way is
// InvalidUninstallLocation; other errors are returned.
base::Result<platform::UniqueFd> openMacosScopedIdentifierDir(platform::IoContext& io, std::string_view home,
                                                              std::string_view area, std::string_view identifier);

// The bundle's version.json as the bootstrap command sees it.
struct BootstrapMetadata {
    std::string identifier;
    std::string name;  // displayName when given and not null, else name
    std::string channel;
    std::optional<std::string> hash;
};

// Reads and checks a version.json for the bootstrap command: opened without following a link in
// its last component, at most 1 MiB (StreamTooLong), the JSON reader's errors as they are, and
// InvalidInstalledIdentity when a value breaks its rule.
base::Result<BootstrapMetadata> readBootstrapMetadata(platform::IoContext& io, std::string_view path);

}  // namespace extractor
