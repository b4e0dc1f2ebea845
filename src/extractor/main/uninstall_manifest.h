// The uninstall integration of an installation: the uninstall manager ("uninstall", a copy of the
// extractor taken from the installed bundle) and the uninstall manifest
// (".ferrowick-uninstall.json"), both in the installation's channel root.
//
// The manifest records which application bundle belongs to the installation. The uninstall
// manager trusts nothing but what loadAndValidateMacosManifest accepts: a well-formed document in
// a channel root at the one place the rules allow (home/Library/Application Support/<identifier>/
// <root name>), naming a bundle path of the right shape, carrying an app path token that binds
// the path to the identity and to a random install nonce, and not contradicted by the bundle now
// at that path.
//
// Strings are byte strings compared byte for byte. Paths given to these functions are absolute;
// status queries and opens never follow a symbolic link in the last component. The I/O context is
// borrowed for each call; nothing is cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/io_context.h"
#include "platform/process_startup.h"

namespace extractor {

inline constexpr std::string_view kMacosUninstallManifestName = ".ferrowick-uninstall.json";
inline constexpr std::string_view kMacosUninstallManagerName = "uninstall";
inline constexpr std::size_t kMacosUninstallManifestMaxBytes = 65536;
inline constexpr std::uint32_t kMacosUninstallManifestMode = 0666;
inline constexpr std::uint32_t kMacosUninstallManagerMode = 0755;

// The manifest as written and as read back. Members in the written order. Unknown keys are
// skipped on reading; install_root_name may be missing or null (nullopt).
struct MacosUninstallManifest {
    std::uint32_t schema_version = 1;
    std::string install_nonce;
    std::string identifier;
    std::string name;
    std::string channel;
    std::string version;
    std::string app_bundle_path;
    std::string app_path_token;
    std::vector<std::uint32_t> data_path_versions;
    std::optional<std::string> install_root_name;
};

// What an installer knows about the installation it registers. hash is carried for the callers
// and not used here; install_root_name, when given, is the channel root's expected name.
struct MacosInstallIdentity {
    std::string identifier;
    std::string name;
    std::string channel;
    std::optional<std::string> hash;
    std::optional<std::string> install_root_name;
};

// The folders an installation owns, derived from its channel root path alone.
struct MacosManagedPaths {
    std::string home;    // the home folder above Library
    std::string root;    // the channel root in lexical normal form
    std::string caches;  // home/Library/Caches/<identifier>/<root name>
    std::string logs;    // home/Library/Logs/<identifier>/<root name>
};

// SHA-256 over nonce, NUL, identifier, NUL, channel, NUL, app bundle path, NUL, as 64 lowercase
// hexadecimal digits.
std::string macosAppPathToken(std::string_view nonce, std::string_view identifier, std::string_view channel,
                              std::string_view appBundlePath);

// The root name rule: the channel root's last component (trailing "/" ignored) equals the
// channel, or equals installRootName when given (even empty) and otherwise name, provided that
// candidate is a safe component.
bool macosRootMatchesInstallIdentity(std::string_view rootPath, std::string_view channel, std::string_view name,
                                     std::optional<std::string_view> installRootName);

// The channel root location rule: rootPath in lexical normal form must be
// <home>/Library/Application Support/<identifier>/<safe root name> with home absolute and not
// "/", identifier and channel safe components (InvalidUninstallLocation otherwise); then Library,
// Application Support, the identifier folder and the root must each be a real folder, not a link
// (InvalidUninstallLocation; a failed status query returns its own error, FileNotFound for one).
// The environment is not consulted.
base::Result<MacosManagedPaths> macosManagedPathsFromInstallRoot(platform::IoContext& io, std::string_view rootPath,
                                                                 std::string_view identifier,
                                                                 std::string_view channel);

// The part of that rule judged on the path alone, with nothing on disk consulted.
base::Result<MacosManagedPaths> macosManagedPathsFromRootPath(std::string_view rootPath, std::string_view identifier,
                                                              std::string_view channel);

// The app path rule (InvalidUninstallManifest): absolute, not only "/", last component at least
// 5 bytes ending in ".app", in resolved form, not the channel root and not an ancestor of it.
base::Result<void> validateRecordedMacosAppPath(std::string_view appBundlePath, std::string_view rootPath);

// Nothing at the path (FileNotFound, NotDir) passes; anything but a real folder is
// InvalidUninstallManifest; a version.json that cannot be opened, read (1 MiB at most) or parsed
// with string identifier and channel passes; one naming another identifier or channel is
// InvalidUninstallManifest. Other status errors are returned.
base::Result<void> validateExistingMacosAppIdentityIfReadable(platform::IoContext& io,
                                                              std::string_view appBundlePath,
                                                              std::string_view identifier,
                                                              std::string_view channel);

// Writes the manifest into the open channel root by an atomic replacement (a new file created
// with mode 0666 under the file-creation mask), in the two-space indented form with no line
// break after the closing brace.
base::Result<void> writeMacosUninstallManifest(platform::IoContext& io, int rootFd,
                                               const MacosUninstallManifest& manifest);

// The manifest's bytes in their written form.
base::Result<std::string> composeMacosUninstallManifest(const MacosUninstallManifest& manifest);

// Reads manifestPath (at most 65536 bytes, else StreamTooLong; the JSON reader's errors under
// their own names) and checks it against rootPath, the folder the caller believes to be the
// channel root: field rules, root name rule, location rule, app path rule, token, and the bundle
// now at the recorded path. Rule failures are InvalidUninstallManifest (location:
// InvalidUninstallLocation).
base::Result<MacosUninstallManifest> loadAndValidateMacosManifest(platform::IoContext& io,
                                                                  std::string_view manifestPath,
                                                                  std::string_view rootPath);

// A channel root proved for an integration: its path as given, its open folder and the folders
// derived from it.
struct MacosInstallRoot {
    std::string path;
    platform::UniqueFd folder;
    MacosManagedPaths paths;
};

// The checks of an integration that come before its first write, in this order: the identity
// (InvalidInstallIdentity), the root's name (InvalidInstallLocation), the root opened without
// following a link, and the channel root location rule.
base::Result<MacosInstallRoot> openMacosInstallRoot(platform::IoContext& io, std::string_view rootPath,
                                                    const MacosInstallIdentity& identity);

// Installs the uninstall manager and a manifest with a fresh nonce into a channel root opened by
// openMacosInstallRoot. sourceBundlePath is the bundle whose version.json and manager copy are
// read; recordedBundlePath is the one recorded (both resolved to real paths). Writes
// "Installed macOS uninstaller: <root>/uninstall" to standard error on success. Errors:
// InvalidUninstallManager and those of the operations it runs.
base::Result<void> installMacosUninstallManagerInRoot(platform::IoContext& io, const MacosInstallRoot& root,
                                                      std::string_view sourceBundlePath,
                                                      std::string_view recordedBundlePath,
                                                      const MacosInstallIdentity& identity);

// openMacosInstallRoot, then installMacosUninstallManagerInRoot. Errors: InvalidInstallIdentity,
// InvalidInstallLocation, InvalidUninstallManager and those of the operations it runs.
base::Result<void> installMacosUninstallManagerAtRoot(platform::IoContext& io, std::string_view rootPath,
                                                      std::string_view sourceBundlePath,
                                                      std::string_view recordedBundlePath,
                                                      const MacosInstallIdentity& identity);

// The same at HOME/Library/Application Support/<identifier>/<channel>, created where missing.
// HOME missing from the environment is EnvironmentVariableNotFound.
base::Result<void> installMacosUninstallManager(platform::IoContext& io, const platform::EnvironmentMap& environment,
                                                std::string_view sourceBundlePath,
                                                std::string_view recordedBundlePath,
                                                const MacosInstallIdentity& identity);

}  // namespace extractor

template <>
struct base::json::Record<extractor::MacosUninstallManifest> {
    using M = extractor::MacosUninstallManifest;
    static constexpr FieldDesc fields[] = {
        required<&M::schema_version>("schema_version"),
        required<&M::install_nonce>("install_nonce"),
        required<&M::identifier>("identifier"),
        required<&M::name>("name"),
        required<&M::channel>("channel"),
        required<&M::version>("version"),
        required<&M::app_bundle_path>("app_bundle_path"),
        required<&M::app_path_token>("app_path_token"),
        required<&M::data_path_versions>("data_path_versions"),
        optional<&M::install_root_name>("install_root_name"),
    };
};
