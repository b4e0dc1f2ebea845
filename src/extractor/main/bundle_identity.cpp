/*
 * Reads the version of an installed bundle from its version.json, but only once the bundle path
 * and the identity in that document have passed their checks. The path is tested as text first,
 * then on disk, and the document is parsed last. A separate byte test decides whether a name is
 * fit for display.
 */
#include "extractor/main/bundle_identity.h"

#include "base/lexical_path.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;

bool isBundleName(std::string_view name) { return name.size() >= 4 && name.ends_with(".app"); }

}  // namespace

bool isPlainDisplayText(std::string_view text) {
    if (text.empty())
        return false;
    // The bytes are taken as unsigned so that UTF-8 text passes: "é" is 0xC3 0xA9, which as signed
    // values would be negative and fall below 0x20.
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

Result<std::string> readAndValidateInstalledMacosIdentity(platform::IoContext& io, std::string_view appPath,
                                                          std::string_view expectedIdentifier,
                                                          std::string_view expectedChannel) {
    // The empty test guards front(), and a path made up of slashes alone is refused before its
    // last component is taken.
    if (appPath.empty() || appPath.front() != '/' || appPath.find_first_not_of('/') == std::string_view::npos ||
        !isBundleName(base::lastComponent(appPath)))
        return base::fail(Error::InvalidInstalledIdentity);
    // Paths from documents are used only as written: no ".", "..", doubled or trailing "/".
    if (!base::isResolvedForm(appPath))
        return base::fail(Error::InvalidInstalledIdentity);

    // A symbolic link standing at the bundle path is not followed, so it does not count as a
    // folder.
    platform::FileStat bundle = TRY(io.stat(AT_FDCWD, appPath, platform::Follow::No));
    if (bundle.kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidInstalledIdentity);

    std::string documentPath(appPath);
    documentPath += "/Contents/Resources/version.json";
    platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, documentPath, platform::Follow::No));
    std::string text = TRY(platform::readAll(io, file.get(), kBundleIdentityMaxBytes));

    InstalledIdentityView identity = TRY(parseBundleIdentity<InstalledIdentityView>(text));
    if (identity.version.empty() || identity.identifier != expectedIdentifier || identity.channel != expectedChannel)
        return base::fail(Error::InvalidInstalledIdentity);
    return std::move(identity.version);
}

}  // namespace extractor
