// Reads the names in one open folder, a few at a time through a small buffer, in the order the
// file system returns them; "." and ".." are skipped. Memory stays the same whatever the folder's
// size.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace platform {

class FolderListing {
public:
    explicit FolderListing(UniqueFd folder) : m_folder(std::move(folder)) {}

    // The next name, or an empty view when the folder has no more. The view is valid until the
    // next call.
    base::Result<std::string_view> next();

    int fd() const { return m_folder.get(); }

private:
    UniqueFd m_folder;
    alignas(8) std::array<unsigned char, 2048> m_buffer{};
    std::size_t m_position = 0;
    std::size_t m_length = 0;
};

}  // namespace platform
