/*
 * Builds, writes and checks the manifest that tells the uninstall manager which application bundle
 * belongs to its channel root. Installing opens and checks the root, copies the manager program
 * into it from the source bundle, and last writes a manifest holding a fresh nonce and a token
 * over nonce, identifier, channel and bundle path. Loading checks the fields, the root's location,
 * the bundle path, the token and the identity on disk, in that order, and returns the manifest
 * once they have passed. Both directions share the path rules and the token function, so a change
 * to either must keep what the writer produces acceptable to the reader.
 */
#include "extractor/main/uninstall_manifest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "base/diagnostics.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/lexical_path.h"
#include "base/sha256.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/install_names.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;

// Two hex digits per byte make the 32 characters that fieldsFollowTheRules demands of
// install_nonce; the two numbers must change together.
constexpr std::size_t kNonceBytes = 16;
// Files are copied and written in pieces of this size.
constexpr std::size_t kPieceBytes = 4096;

// Joins a folder path and a name with one "/".
std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // An empty folder also gets the slash, so "" and "x" give "/x"; "/a/" and "x" give "/a/x"
    // without doubling it.
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

// An empty text passes, so the caller has to check the length as well.
bool isHexText(std::string_view text) {
    for (char c : text) {
        if (base::hexDigitValue(c) < 0)
            return false;
    }
    return true;
}

// Compares every byte whatever the first difference, so the time taken says nothing about how
// much of a forged token was right.
bool equalTokens(std::string_view stored, std::string_view expected) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must end
    // here or it would read past the shorter text.
    if (stored.size() != expected.size())
        return false;
    return CRYPTO_memcmp(stored.data(), expected.data(), expected.size()) == 0;
}

// The field rules of the reader, in their fixed order.
bool fieldsFollowTheRules(const MacosUninstallManifest& manifest, std::string_view rootPath) {
    // The nonce's length is settled here because isHexText accepts a text of any length.
    if (manifest.schema_version != 1 || manifest.install_nonce.size() != 32)
        return false;
    if (!isHexText(manifest.install_nonce))
        return false;
    if (!isSafeMacosComponent(manifest.identifier))
        return false;
    if (!isBuildChannel(manifest.channel))
        return false;
    if (!isPlainDisplayText(manifest.name))
        return false;
    // Keeps "no root name recorded" apart from "an empty one recorded";
    // macosRootMatchesInstallIdentity treats the two differently.
    std::optional<std::string_view> rootName;
    if (manifest.install_root_name)
        rootName = *manifest.install_root_name;
    if (!macosRootMatchesInstallIdentity(rootPath, manifest.channel, manifest.name, rootName))
        return false;
    if (manifest.version.empty())
        return false;
    // Exactly the list {1} passes, which is what the installer writes; an empty list, {2} and {1,
    // 1} are refused.
    return manifest.data_path_versions.size() == 1 && manifest.data_path_versions[0] == 1;
}

}  // namespace

// Hashes the four values in a fixed order with SHA-256 and returns the digest as text. The
// installer and the loader must pass the same values in the same order, or a manifest just written
// would fail to load.
std::string macosAppPathToken(std::string_view nonce, std::string_view identifier, std::string_view channel,
                              std::string_view appBundlePath) {
    static constexpr std::uint8_t kSeparator[1] = {0};
    base::Sha256 digest;
    for (std::string_view part : {nonce, identifier, channel, appBundlePath}) {
        digest.update(part);
        // The zero byte after each part marks where it ends: without it, identifier "ab" with
        // channel "c" would hash like "a" with "bc".
        digest.update(kSeparator);
    }
    return digest.finishText();
}

// Looks only at the last component of the root path; where the root lies is judged by
// macosManagedPathsFromRootPath.
bool macosRootMatchesInstallIdentity(std::string_view rootPath, std::string_view channel, std::string_view name,
                                     std::optional<std::string_view> installRootName) {
    std::string_view last = base::lastComponent(rootPath);
    if (last == channel)
        return true;
    // A given root name wins even when empty: it then never matches, and only a root named
    // after the channel passes.
    std::string_view candidate = installRootName ? *installRootName : name;
    // Checked after the channel comparison, so a display name that cannot serve as a folder name
    // is still fine for a root named after the channel.
    if (!isSafeMacosComponent(candidate))
        return false;
    return last == candidate;
}

// Works on text alone and touches no disk. With identifier "com.x", the root
// "/Users/u/Library/Application Support/com.x/beta" gives home "/Users/u", caches
// "/Users/u/Library/Caches/com.x/beta" and logs "/Users/u/Library/Logs/com.x/beta". The channel
// has to be a safe component but is not compared with the root's name here;
// macosRootMatchesInstallIdentity does that.
Result<MacosManagedPaths> macosManagedPathsFromRootPath(std::string_view rootPath, std::string_view identifier,
                                                        std::string_view channel) {
    if (rootPath.empty() || rootPath.front() != '/' || !isSafeMacosComponent(identifier) ||
        !isSafeMacosComponent(channel))
        return base::fail(Error::InvalidUninstallLocation);

    std::string root = base::lexicalNormalForm(rootPath);
    std::string_view rootName = base::lastComponent(root);
    if (!isSafeMacosComponent(rootName))
        return base::fail(Error::InvalidUninstallLocation);

    // <home>/Library/Application Support/<identifier>/<root name>, judged on the path alone.
    std::string_view identifierFolder = base::parentPath(root);
    std::string_view supportFolder = base::parentPath(identifierFolder);
    std::string_view libraryFolder = base::parentPath(supportFolder);
    std::string_view home = base::parentPath(libraryFolder);
    if (base::lastComponent(identifierFolder) != identifier ||
        base::lastComponent(supportFolder) != "Application Support" || base::lastComponent(libraryFolder) != "Library")
        return base::fail(Error::InvalidUninstallLocation);
    // A Library folder directly below "/" belongs to no home folder, so a root under it is
    // refused.
    if (home.empty() || home.front() != '/' || home == "/")
        return base::fail(Error::InvalidUninstallLocation);

    MacosManagedPaths paths;
    paths.home = std::string(home);
    std::string below = std::string(identifier) + "/" + std::string(rootName);
    paths.caches = joinPath(paths.home, "Library/Caches/" + below);
    paths.logs = joinPath(paths.home, "Library/Logs/" + below);
    // The move comes last because rootName, home and the other views point into root; they must
    // not be read after it.
    paths.root = std::move(root);
    return paths;
}

// Adds the disk checks to the checks on text. The folders from Library down to the root are tested
// from the top; the home folder itself is not among them.
Result<MacosManagedPaths> macosManagedPathsFromInstallRoot(platform::IoContext& io, std::string_view rootPath,
                                                           std::string_view identifier, std::string_view channel) {
    MacosManagedPaths paths = TRY(macosManagedPathsFromRootPath(rootPath, identifier, channel));
    // Every folder on the way is a real folder: a link could move the whole installation, and
    // with it what an uninstall deletes, somewhere else.
    std::string_view identifierFolder = base::parentPath(paths.root);
    std::string_view supportFolder = base::parentPath(identifierFolder);
    TRY(requirePlainDirectory(io, base::parentPath(supportFolder)));
    TRY(requirePlainDirectory(io, supportFolder));
    TRY(requirePlainDirectory(io, identifierFolder));
    TRY(requirePlainDirectory(io, paths.root));
    return paths;
}

Result<void> validateRecordedMacosAppPath(std::string_view appBundlePath, std::string_view rootPath) {
    // A path made of slashes alone has no last component to judge, so it is refused with the empty
    // and relative ones.
    if (appBundlePath.empty() || appBundlePath.front() != '/' ||
        appBundlePath.find_first_not_of('/') == std::string_view::npos)
        return base::fail(Error::InvalidUninstallManifest);
    std::string_view last = base::lastComponent(appBundlePath);
    // Five characters is the shortest name with something before the suffix: "A.app" passes, a
    // bare ".app" does not.
    if (last.size() < 5 || !last.ends_with(".app"))
        return base::fail(Error::InvalidUninstallManifest);
    // The comparisons below are plain text comparisons, so they mean something only for a path
    // with a single spelling. Callers pass the normal form of the root for the same reason.
    if (!base::isResolvedForm(appBundlePath))
        return base::fail(Error::InvalidUninstallManifest);
    // Deleting the bundle must never take the channel root (the manifest and manager) with it.
    if (appBundlePath == rootPath)
        return base::fail(Error::InvalidUninstallManifest);
    // The slash test keeps the match on whole components: bundle "/x/Foo.app" is refused for root
    // "/x/Foo.app/beta" but not for root "/x/Foo.apple/beta".
    if (rootPath.size() > appBundlePath.size() && rootPath.starts_with(appBundlePath) &&
        rootPath[appBundlePath.size()] == '/')
        return base::fail(Error::InvalidUninstallManifest);
    return base::ok();
}

Result<void> validateExistingMacosAppIdentityIfReadable(platform::IoContext& io, std::string_view appBundlePath,
                                                        std::string_view identifier, std::string_view channel) {
    // Not following a link means that a link at the bundle path is seen as a link and fails the
    // folder test below.
    auto status = io.stat(AT_FDCWD, appBundlePath, platform::Follow::No);
    if (!status) {
        // Nothing installed there that could contradict the manifest.
        if (status.error() == Error::FileNotFound || status.error() == Error::NotDir)
            return base::ok();
        return base::fail(status.error());
    }
    if (status->kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUninstallManifest);

    // Only a readable identity that names someone else refutes the manifest.
    auto file = io.openRead(AT_FDCWD, joinPath(appBundlePath, "Contents/Resources/version.json"),
                            platform::Follow::No);
    // A missing identity document must not block loading: a deletion cut short can leave a bundle
    // of empty folders, and the rerun has to get past this point. The stricter decision falls
    // later, when uninstallMacos calls inspectBundle before it deletes anything.
    if (!file)
        return base::ok();
    auto text = platform::readAll(io, file->get(), kBundleIdentityMaxBytes);
    if (!text)
        return base::ok();
    auto identity = parseBundleIdentity<ManifestCheckIdentityView>(*text);
    if (!identity)
        return base::ok();
    if (identity->identifier != identifier || identity->channel != channel)
        return base::fail(Error::InvalidUninstallManifest);
    return base::ok();
}

Result<std::string> composeMacosUninstallManifest(const MacosUninstallManifest& manifest) {
    base::json::StringOutput output;
    TRY(base::json::writeDocument(output, base::json::Layout::Indented, manifest));
    return output.take();
}

Result<void> writeMacosUninstallManifest(platform::IoContext& io, int rootFd, const MacosUninstallManifest& manifest) {
    // The whole text is composed in memory first, so a failure there leaves the root untouched.
    std::string text = TRY(composeMacosUninstallManifest(manifest));
    return platform::atomicWriteWith(io, rootFd, kMacosUninstallManifestName, kMacosUninstallManifestMode, [&](int fd) -> Result<void> {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        while (!bytes.empty()) {
            // A text of 5000 bytes goes out as 4096 and then 904.
            std::size_t piece = std::min(bytes.size(), kPieceBytes);
            TRY(io.writeAll(fd, bytes.first(piece)));
            bytes = bytes.subspan(piece);
        }
        return base::ok();
    });
}

// The order matters: the field rules come first because the later steps build paths from the
// identifier, and the bundle on disk is looked at last, once its path and token have held. The
// first failure ends the load and no partly checked manifest gets out.
Result<MacosUninstallManifest> loadAndValidateMacosManifest(platform::IoContext& io, std::string_view manifestPath,
                                                            std::string_view rootPath) {
    std::string text;
    {
        platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, manifestPath, platform::Follow::No));
        text = TRY(platform::readAll(io, file.get(), kMacosUninstallManifestMaxBytes));
    }

    base::json::ReadOptions options;
    // A manifest with additional keys still loads; the known ones are held to their rules below.
    options.unknownKeys = base::json::UnknownKeys::Skip;
    options.maxBytes = kMacosUninstallManifestMaxBytes;
    MacosUninstallManifest manifest;
    TRY(base::json::read(std::string_view(text), manifest, options));

    if (!fieldsFollowTheRules(manifest, rootPath))
        return base::fail(Error::InvalidUninstallManifest);

    MacosManagedPaths paths = TRY(macosManagedPathsFromInstallRoot(io, rootPath, manifest.identifier,
                                                                   manifest.channel));
    // Takes the normalized root from paths rather than rootPath, since the bundle path is compared
    // with it as text.
    TRY(validateRecordedMacosAppPath(manifest.app_bundle_path, paths.root));

    // Recomputed from the manifest's own fields, so changing the identifier, channel, nonce or
    // bundle path without the token makes the load fail.
    std::string expected = macosAppPathToken(manifest.install_nonce, manifest.identifier, manifest.channel,
                                             manifest.app_bundle_path);
    if (!equalTokens(manifest.app_path_token, expected))
        return base::fail(Error::InvalidUninstallManifest);

    TRY(validateExistingMacosAppIdentityIfReadable(io, manifest.app_bundle_path, manifest.identifier,
                                                   manifest.channel));
    return manifest;
}

// A malformed identity gives InvalidInstallIdentity, while a well-formed one that does not fit the
// root's name gives InvalidInstallLocation.
Result<MacosInstallRoot> openMacosInstallRoot(platform::IoContext& io, std::string_view rootPath,
                                              const MacosInstallIdentity& identity) {
    if (!isSafeMacosComponent(identity.identifier) || !isBuildChannel(identity.channel) ||
        !isPlainDisplayText(identity.name))
        return base::fail(Error::InvalidInstallIdentity);
    std::optional<std::string_view> rootName;
    if (identity.install_root_name)
        rootName = *identity.install_root_name;
    if (!macosRootMatchesInstallIdentity(rootPath, identity.channel, identity.name, rootName))
        return base::fail(Error::InvalidInstallLocation);

    MacosInstallRoot root;
    // The path is kept as the caller gave it, for the recorded root name and the diagnostic; the
    // normalized form is in root.paths.
    root.path = std::string(rootPath);
    // The root must already exist. The manager and the manifest are later written through this
    // handle, not by opening the path again.
    root.folder = TRY(io.openDir(AT_FDCWD, rootPath, platform::Follow::No));
    root.paths = TRY(macosManagedPathsFromInstallRoot(io, rootPath, identity.identifier, identity.channel));
    return root;
}

Result<void> installMacosUninstallManagerInRoot(platform::IoContext& io, const MacosInstallRoot& root,
                                                std::string_view sourceBundlePath,
                                                std::string_view recordedBundlePath,
                                                const MacosInstallIdentity& identity) {
    // The source bundle supplies the manager program and the version; the recorded bundle is the
    // one the manifest names for deletion. Resolving links first means the target is recorded, in
    // the form validateRecordedMacosAppPath accepts.
    std::string sourceBundle = TRY(io.realPath(sourceBundlePath));
    std::string recordedBundle = TRY(io.realPath(recordedBundlePath));
    TRY(validateRecordedMacosAppPath(recordedBundle, root.paths.root));
    std::string version = TRY(readAndValidateInstalledMacosIdentity(io, sourceBundle, identity.identifier,
                                                                    identity.channel));

    platform::UniqueFd manager = TRY(io.openRead(AT_FDCWD, joinPath(sourceBundle, "Contents/Resources/uninstall"),
                                                 platform::Follow::No));
    // The kind is read from the open handle, so the file tested is the very one copied below.
    platform::FileStat managerStatus = TRY(io.fstat(manager.get()));
    if (managerStatus.kind != platform::FileKind::File)
        return base::fail(Error::InvalidUninstallManager);
    // The manager goes in before the manifest, so a failed copy leaves whatever manifest the root
    // already had.
    TRY(platform::atomicWriteWith(io, root.folder.get(), kMacosUninstallManagerName, kMacosUninstallManagerMode,
                    [&](int fd) -> Result<void> {
                        std::vector<std::uint8_t> buffer(kPieceBytes);
                        for (;;) {
                            std::size_t got = TRY(io.read(manager.get(), buffer));
                            if (got == 0)
                                return base::ok();
                            // A read may return less than the buffer holds; only the bytes just
                            // read are written, and a read of zero bytes ends the copy.
                            TRY(io.writeAll(fd, std::span<const std::uint8_t>(buffer.data(), got)));
                        }
                    }));

    std::array<std::uint8_t, kNonceBytes> nonceBytes{};
    // A new nonce for each installation gives a new token even when the same bundle is registered
    // again.
    io.randomBytes(nonceBytes);

    MacosUninstallManifest manifest;
    manifest.schema_version = 1;
    manifest.install_nonce = base::toHexLower(nonceBytes);
    manifest.identifier = identity.identifier;
    manifest.name = identity.name;
    manifest.channel = identity.channel;
    manifest.version = std::move(version);
    // Needs the nonce, identifier and channel set above, and must run before recordedBundle is
    // moved into the manifest.
    manifest.app_path_token =
        macosAppPathToken(manifest.install_nonce, manifest.identifier, manifest.channel, recordedBundle);
    manifest.app_bundle_path = std::move(recordedBundle);
    manifest.data_path_versions = {1};
    // Recording the root's actual name lets the loader accept a root named after neither the
    // channel nor the display name.
    manifest.install_root_name = std::string(base::lastComponent(root.path));
    TRY(writeMacosUninstallManifest(io, root.folder.get(), manifest));

    base::writeDiagnostic("Installed macOS uninstaller: " + joinPath(root.path, kMacosUninstallManagerName) + "\n");
    return base::ok();
}

// Opens the root just for this installation; the handle closes on return.
Result<void> installMacosUninstallManagerAtRoot(platform::IoContext& io, std::string_view rootPath,
                                                std::string_view sourceBundlePath,
                                                std::string_view recordedBundlePath,
                                                const MacosInstallIdentity& identity) {
    MacosInstallRoot root = TRY(openMacosInstallRoot(io, rootPath, identity));
    return installMacosUninstallManagerInRoot(io, root, sourceBundlePath, recordedBundlePath, identity);
}

Result<void> installMacosUninstallManager(platform::IoContext& io, const platform::EnvironmentMap& environment,
                                          std::string_view sourceBundlePath, std::string_view recordedBundlePath,
                                          const MacosInstallIdentity& identity) {
    std::optional<std::string_view> home = environment.get("HOME");
    if (!home)
        return base::fail(Error::EnvironmentVariableNotFound);
    // The channel, not the name, names the default root.
    std::string rootPath = joinPath(*home, "Library/Application Support/" + identity.identifier + "/" +
                                               identity.channel);
    {
        // Called for its effect of providing the root folder: the handle is closed at once, and
        // openMacosInstallRoot opens the folder again with its own checks.
        platform::UniqueFd created = TRY(ensureMacosInstallRoot(io, *home, identity.identifier, identity.channel));
    }
    return installMacosUninstallManagerAtRoot(io, rootPath, sourceBundlePath, recordedBundlePath, identity);
}

}  // namespace extractor
