/*
 * Steps through the packed records that getdents64 puts in the buffer and asks for more once they
 * are used up; position and length carry the state between calls.
 */
#include "platform/folder_listing.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/errno_map.h"

namespace platform {

base::Result<std::string_view> FolderListing::next() {
    for (;;) {
        if (m_position >= m_length) {
            long n = ::syscall(SYS_getdents64, m_folder.get(), m_buffer.data(), m_buffer.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return base::fail(errorFromErrno(errno));
            }
            if (n == 0)
                return std::string_view{};
            m_position = 0;
            m_length = static_cast<std::size_t>(n);
        }
        // struct linux_dirent64: u64 inode, s64 offset, u16 record length, u8 type, name.
        const unsigned char* record = m_buffer.data() + m_position;
        std::uint16_t recordLength;
        // The length lies at offset 16 (8 + 8).
        std::memcpy(&recordLength, record + 16, sizeof recordLength);
        m_position += recordLength;
        // The name starts at 19 (8 + 8 + 2 + 1) and ends at its NUL; padding may follow.
        std::string_view name(reinterpret_cast<const char*>(record + 19));
        if (name != "." && name != "..")
            return name;
    }
}

}  // namespace platform
