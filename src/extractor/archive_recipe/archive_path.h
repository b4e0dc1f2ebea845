// Archive paths and safe file opening. Two pure rules on byte strings (the archive path rule and
// the symbolic-link target rule) and three operations that open things below a folder handle one
// component at a time without ever following a symbolic link. Nothing keeps state; the I/O
// context is borrowed for each call. Handles returned belong to the caller; every other handle
// opened by a call is closed before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace archive_recipe {

// Longest archive path or link target, in bytes.
inline constexpr std::size_t kMaxArchivePathBytes = 4096;

// 1 to 4096 bytes of valid UTF-8, "/"-separated, no empty, "." or ".." component, no byte below
// 0x20, no DEL, no backslash. InvalidArchivePath otherwise.
base::Result<void> validatePathFor(std::string_view path);

// A relative target that stays inside the root folder at every step of its walk, starting from
// the folder that holds the link at linkPath. InvalidLinkTarget otherwise.
base::Result<void> validateLinkTargetFor(std::string_view linkPath, std::string_view target);

enum class CreateFolders : std::uint8_t { No, Yes };

// Opens the folder that holds the last component of path, walking from dirFd; with
// CreateFolders::Yes missing folders are made (mode 0777 before the umask). For a path of one
// component the result is a new handle on dirFd itself.
base::Result<platform::UniqueFd> openParent(platform::IoContext& io, int dirFd, std::string_view path,
                                            CreateFolders create);

// Opens path below dirFd read-only; anything but a regular file is NotRegularFile, a link at any
// component fails with the I/O context's error.
base::Result<platform::UniqueFd> openRegularFile(platform::IoContext& io, int dirFd, std::string_view path);
// The same, also handing back the status read to check the file's kind.
base::Result<platform::UniqueFd> openRegularFile(platform::IoContext& io, int dirFd, std::string_view path,
                                                 platform::FileStat& status);

// SHA-256 digest text of the first expectedSize bytes of an open regular file, read by position.
// A kind or size that differs, or a file that ends early, is FileSizeMismatch.
base::Result<std::string> hashFile(platform::IoContext& io, int fd, std::uint64_t expectedSize);

}  // namespace archive_recipe
