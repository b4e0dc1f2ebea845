// The identity document of an application bundle, "Contents/Resources/version.json": who the
// application is and which build the bundle holds. Several places read it, each with its own view
// of the document (the keys it needs, those that may be null); every view is declared here on the
// JSON record layer and read by parseBundleIdentity with the rules all readers share:
//   - keys a view does not declare are skipped, whatever their value; declared keys may appear
//     once (DuplicateField), required ones must be there (MissingField);
//   - declared values are strings, or null where the view's member is optional; anything else is
//     the JSON reader's own error, as is a top-level value that is not an object (UnexpectedToken)
//     and anything but white space after the object;
//   - the document is at most kBundleIdentityMaxBytes.
// The checks each reader makes after the parse belong to the reader.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/io_context.h"

namespace extractor {

inline constexpr std::size_t kBundleIdentityMaxBytes = 1'048'576;

// readAndValidateInstalledMacosIdentity: the bundle that was just installed or is registered.
struct InstalledIdentityView {
    std::string identifier;
    std::string version;
    std::string channel;
};

// The uninstall manifest's check of the bundle it names; a document it cannot read is skipped.
struct ManifestCheckIdentityView {
    std::string identifier;
    std::string channel;
};

// The installed application before an update is applied.
struct ApplyUpdateIdentityView {
    std::string identifier;
    std::string version;
    std::string channel;
    std::string name;
    std::optional<std::string> displayName;
};

// The uninstall manager's --bootstrap-install.
struct BootstrapIdentityView {
    std::string identifier;
    std::string name;
    std::string channel;
    std::string version;
    std::optional<std::string> displayName;
    std::optional<std::string> hash;
};

// The staged bundle inside the update transaction; here displayName may not be null.
struct StagedIdentityView {
    std::string identifier;
    std::string version;
    std::string channel;
    std::string hash;
    std::string displayName;
};

// Update application: a bundle beside the bundle path that a swap may have set aside.
struct OldBundleIdentityView {
    std::string identifier;
    std::string channel;
    std::optional<std::string> hash;
};

// Update preparation; the caller compares what it needs.
struct PrepareIdentityView {
    std::string identifier;
    std::string channel;
    std::string version;
    std::string hash;
    std::optional<std::string> name;
    std::optional<std::string> displayName;
    std::optional<std::string> baseUrl;
};

// Parses text as the given view under the shared rules; a text over kBundleIdentityMaxBytes is
// tooLarge (readers that cap the file themselves pass their own name).
template <class View>
base::Result<View> parseBundleIdentity(std::string_view text, base::Error tooLarge = base::Error::StreamTooLong);

// Reads bundlePath's "Contents/Resources/version.json" (its last component not followed, at most
// kBundleIdentityMaxBytes: StreamTooLong) and parses it as the given view. Open, read and parse
// errors are returned as they are.
template <class View>
base::Result<View> readBundleIdentity(platform::IoContext& io, std::string_view bundlePath);

// Non-empty, with no byte below 0x20 and no 0x7F: the rule for names shown to the user.
bool isPlainDisplayText(std::string_view text);

// Checks that appPath names an installed application bundle of the expected identifier and
// channel and returns its version:
//   - appPath is absolute, not only slashes, in resolved form, and its last component is at
//     least 4 bytes ending in ".app"; it is a folder, not a link (InvalidInstalledIdentity);
//   - version.json below it is opened without following a link in its last component and read
//     whole, at most kBundleIdentityMaxBytes (StreamTooLong);
//   - the document has string identifier, version and channel; the version is non-empty and the
//     others equal the expected values (InvalidInstalledIdentity).
// File-system and JSON reader errors are returned as they are.
base::Result<std::string> readAndValidateInstalledMacosIdentity(platform::IoContext& io, std::string_view appPath,
                                                                std::string_view expectedIdentifier,
                                                                std::string_view expectedChannel);

}  // namespace extractor

template <>
struct base::json::Record<extractor::InstalledIdentityView> {
    using V = extractor::InstalledIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::version>("version"),
        required<&V::channel>("channel"),
    };
};

template <>
struct base::json::Record<extractor::ManifestCheckIdentityView> {
    using V = extractor::ManifestCheckIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::channel>("channel"),
    };
};

template <>
struct base::json::Record<extractor::ApplyUpdateIdentityView> {
    using V = extractor::ApplyUpdateIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::version>("version"),
        required<&V::channel>("channel"),
        required<&V::name>("name"),
        optional<&V::displayName>("displayName"),
    };
};

template <>
struct base::json::Record<extractor::BootstrapIdentityView> {
    using V = extractor::BootstrapIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::name>("name"),
        required<&V::channel>("channel"),
        required<&V::version>("version"),
        optional<&V::displayName>("displayName"),
        optional<&V::hash>("hash"),
    };
};

template <>
struct base::json::Record<extractor::StagedIdentityView> {
    using V = extractor::StagedIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::version>("version"),
        required<&V::channel>("channel"),
        required<&V::hash>("hash"),
        required<&V::displayName>("displayName"),
    };
};

template <>
struct base::json::Record<extractor::OldBundleIdentityView> {
    using V = extractor::OldBundleIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::channel>("channel"),
        optional<&V::hash>("hash"),
    };
};

template <>
struct base::json::Record<extractor::PrepareIdentityView> {
    using V = extractor::PrepareIdentityView;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::channel>("channel"),
        required<&V::version>("version"),
        required<&V::hash>("hash"),
        optional<&V::name>("name"),
        optional<&V::displayName>("displayName"),
        optional<&V::baseUrl>("baseUrl"),
    };
};

template <class View>
base::Result<View> extractor::parseBundleIdentity(std::string_view text, base::Error tooLarge) {
    base::json::ReadOptions options;
    options.unknownKeys = base::json::UnknownKeys::Skip;
    options.maxBytes = kBundleIdentityMaxBytes;
    options.tooLarge = tooLarge;
    View view;
    TRY(base::json::read(text, view, options));
    return view;
}

template <class View>
base::Result<View> extractor::readBundleIdentity(platform::IoContext& io, std::string_view bundlePath) {
    std::string path(bundlePath);
    path += "/Contents/Resources/version.json";
    platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, path, platform::Follow::No));
    std::string text = TRY(platform::readAll(io, file.get(), kBundleIdentityMaxBytes));
    return parseBundleIdentity<View>(text);
}
