#include "extractor/main/install_names.h"

#include <optional>
#include <string>

#include "base/lexical_path.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;

constexpr std::uint32_t kFolderMode = 0777;  // the file-creation mask decides the rest

// Creating a folder that exists already is fine; any other failure is returned.
Result<void> makeFolderIfMissing(platform::IoContext& io, int dirFd, std::string_view name) {
    auto made = io.makeDir(dirFd, name, kFolderMode);
    if (!made && made.error() != Error::PathAlreadyExists)
        return base::fail(made.error());
    return base::ok();
}

}  // namespace

bool isSafeMacosComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..")
        return false;
    for (unsigned char byte : text) {
        if (byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

bool isBuildChannel(std::string_view text) { return text == "stable" || text == "canary" || text == "dev"; }

Result<void> requirePlainDirectory(platform::IoContext& io, std::string_view path) {
    platform::FileStat status = TRY(io.stat(AT_FDCWD, path, platform::Follow::No));
    if (status.kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUninstallLocation);
    return base::ok();
}

namespace {

enum class MissingFolder : std::uint8_t { Create, Stop };

// The walk from home down to the channel root shared by ensureMacosInstallRoot and
// findMacosInstallRoot; with Stop, the first missing folder ends it with none.
Result<std::optional<platform::UniqueFd>> walkToInstallRoot(platform::IoContext& io, std::string_view home,
                                                           std::string_view identifier, std::string_view channel,
                                                           MissingFolder missing) {
    if (home.empty() || home.front() != '/' || !isSafeMacosComponent(identifier) || !isSafeMacosComponent(channel))
        return base::fail(Error::InvalidUninstallLocation);

    // A trailing "/" (or "." as the last component) would make the open follow a link named as
    // home; in normal form its last component is the link itself, which the open refuses.
    std::string homePath = base::lexicalNormalForm(home);
    if (missing == MissingFolder::Create)
        TRY(makeFolderIfMissing(io, AT_FDCWD, homePath));
    auto opened = io.openDir(AT_FDCWD, homePath, platform::Follow::No);
    if (!opened) {
        if (missing == MissingFolder::Stop && opened.error() == Error::FileNotFound)
            return std::optional<platform::UniqueFd>();
        return base::fail(opened.error());
    }
    platform::UniqueFd folder = std::move(*opened);

    const std::string_view below[] = {"Library", "Application Support", identifier, channel};
    for (std::string_view name : below) {
        if (missing == MissingFolder::Create)
            TRY(makeFolderIfMissing(io, folder.get(), name));
        auto next = io.openDir(folder.get(), name, platform::Follow::No);
        if (!next) {
            if (missing == MissingFolder::Stop && next.error() == Error::FileNotFound)
                return std::optional<platform::UniqueFd>();
            // A file or a symbolic link stands where the folder belongs.
            if (next.error() == Error::NotDir || next.error() == Error::SymLinkLoop)
                return base::fail(Error::InvalidUninstallLocation);
            return base::fail(next.error());
        }
        folder = std::move(*next);
    }
    return std::optional<platform::UniqueFd>(std::move(folder));
}

}  // namespace

Result<platform::UniqueFd> ensureMacosInstallRoot(platform::IoContext& io, std::string_view home,
                                                  std::string_view identifier, std::string_view channel) {
    std::optional<platform::UniqueFd> root = TRY(walkToInstallRoot(io, home, identifier, channel,
                                                                   MissingFolder::Create));
    return std::move(*root);
}

Result<std::optional<platform::UniqueFd>> findMacosInstallRoot(platform::IoContext& io, std::string_view home,
                                                               std::string_view identifier,
                                                               std::string_view channel) {
    return walkToInstallRoot(io, home, identifier, channel, MissingFolder::Stop);
}

}  // namespace extractor
