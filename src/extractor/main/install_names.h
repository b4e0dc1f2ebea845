// Names and folders of an installation. Identifiers, channels and root names come from documents
// and become folder names below the user's Library; these checks keep each one a single plain
// folder name and refuse to work through a symbolic link where an installation folder belongs.
// No state; the I/O context is borrowed for each call.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace extractor {

// At least one byte, not "." or "..", no "/", backslash, byte below 0x20 or 0x7F. Bytes from
// 0x80 up, blanks and inner dots are allowed.
bool isSafeMacosComponent(std::string_view text);

// "stable", "canary" or "dev", byte for byte.
bool isBuildChannel(std::string_view text);

// The path must be a folder itself, not a symbolic link to one: InvalidUninstallLocation
// otherwise; a failed status query returns its error (FileNotFound for a missing path).
base::Result<void> requirePlainDirectory(platform::IoContext& io, std::string_view path);

// Creates (where missing) and opens home/Library/Application Support/<identifier>/<channel>,
// one folder at a time from the one opened before, never following a symbolic link, and returns
// the channel root's handle. A file or link where a folder below home belongs is
// InvalidUninstallLocation; a home that is a link fails with the open's own error, also when
// written with a trailing "/" (home is taken in lexical normal form). Folders made before a
// failure stay.
base::Result<platform::UniqueFd> ensureMacosInstallRoot(platform::IoContext& io, std::string_view home,
                                                        std::string_view identifier, std::string_view channel);

// The same walk and the same errors without creating anything: the channel root's handle, or
// none when a folder on the way (home included) does not exist yet.
base::Result<std::optional<platform::UniqueFd>> findMacosInstallRoot(platform::IoContext& io, std::string_view home,
                                                                     std::string_view identifier,
                                                                     std::string_view channel);

}  // namespace extractor
