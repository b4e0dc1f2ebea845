// Reading the small documents of an update preparation: a capped whole-file read below a folder
// handle, the identifier root below HOME, an application bundle's identity, and digest text.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/main/bundle_identity.h"
#include "platform/io_context.h"
#include "platform/process_startup.h"

namespace prepare_update {

// The identity reader's cap for "Contents/Resources/version.json".
inline constexpr std::uint64_t kIdentityMaxBytes = 1'048'576;

// Opens relativePath below dirFd one component at a time without following a symbolic link
// (archive_recipe::openRegularFile: a regular file is required) and reads it whole. A file larger
// than cap (also one that grows past it while being read) is UpdateDocumentTooLarge; a size equal
// to cap is accepted. The file is closed on every path.
base::Result<std::string> readFile(platform::IoContext& io, int dirFd, std::string_view relativePath,
                                   std::uint64_t cap);

// HOME, "Library", "Application Support" and identifier joined and normalised lexically;
// MissingUpdateHome when HOME is not set.
base::Result<std::string> identifierRoot(const platform::EnvironmentMap& environment, std::string_view identifier);

// The identity in "Contents/Resources/version.json" below an open bundle folder: unknown keys are
// skipped; identifier, channel, version and hash are required strings; name, displayName and
// baseUrl may be absent or null.
base::Result<extractor::PrepareIdentityView> readIdentity(platform::IoContext& io, int bundleDir);

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string sha256(std::string_view bytes);

}  // namespace prepare_update
