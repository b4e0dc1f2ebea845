// Builds small tar archives byte by byte for tests, so that each fixture can carry exactly one
// fault: any header field can be set, the checksum can be left wrong, and the end can be cut.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tar_test {

// The defaults describe an empty regular file, so a fixture sets just the fields it is about. The
// magic needs its explicit length because the sixth byte is a NUL.
struct Header {
    std::string name;
    char type = '0';
    std::uint64_t size = 0;
    unsigned mode = 0644;
    std::string linkName;
    std::string prefix;
    std::string magic = std::string("ustar\0", 6);
    std::optional<std::string> rawSize;      // the 12 bytes of the size field, as given
    std::optional<std::string> rawChecksum;  // the 8 bytes of the checksum field, as given
};

inline Header makeHeader(std::string name, char type = '0', std::uint64_t size = 0, std::string linkName = {}) {
    Header h;
    h.name = std::move(name);
    h.type = type;
    h.size = size;
    h.linkName = std::move(linkName);
    return h;
}

// Cuts a value longer than the field and leaves the bytes after a shorter one as they were. No
// terminator is added, so a name of 100 bytes fills its field completely.
inline void putField(std::string& block, std::size_t offset, std::size_t length, std::string_view value) {
    std::memcpy(block.data() + offset, value.data(), std::min(length, value.size()));
}

// The width counts the closing NUL: octal(0755, 8) gives "0000755" and a NUL. The value must fit
// in width - 1 digits, which for the 12-byte size field means less than 8 GiB.
inline std::string octal(std::uint64_t value, std::size_t width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    return std::string(text, width - 1) + std::string(1, '\0');
}

// rawSize goes in before the sum is taken, so a header with an odd size field still has a matching
// checksum and a reader gets as far as the size.
inline std::string headerBlock(const Header& h) {
    std::string block(512, '\0');
    putField(block, 0, 100, h.name);
    putField(block, 100, 8, octal(h.mode, 8));
    putField(block, 108, 8, octal(0, 8));
    putField(block, 116, 8, octal(0, 8));
    putField(block, 124, 12, h.rawSize ? *h.rawSize : octal(h.size, 12));
    putField(block, 136, 12, octal(0, 12));
    block[156] = h.type;
    putField(block, 157, 100, h.linkName);
    putField(block, 257, 6, h.magic);
    putField(block, 263, 2, "00");
    putField(block, 345, 155, h.prefix);
    // The sum is defined with the checksum field read as eight spaces, so they must be in place
    // before the loop.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    // Unsigned, so that bytes from 0x80 up count as 128 to 255. The largest sum, 512 * 255 =
    // 130560, is 377000 in octal and fits six digits.
    for (unsigned char c : block)
        sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    std::string field(checksum, 6);
    field += '\0';
    field += ' ';
    putField(block, 148, 8, h.rawChecksum ? *h.rawChecksum : field);
    return block;
}

// One pax record "<length> key=value\n" with its self-including length.
inline std::string paxRecord(std::string_view key, std::string_view value) {
    std::size_t body = 1 + key.size() + 1 + value.size() + 1;
    std::size_t length = body + 1;
    // The length counts its own digits. For "size" and "1_0" the body is 10 bytes: 11 is tried
    // first (2 + 10 is 12, no match), then 12 matches and gives "12 size=1_0".
    while (std::to_string(length).size() + body != length)
        ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Blocks land in call order and nothing checks that they fit together: header() and data() may
// disagree on the size, and without end() there is no trailer. bytes() refers to the builder's own
// string, so a temporary builder's result has to be copied in the same expression.
class Builder {
public:
    Builder& header(const Header& h) {
        m_bytes += headerBlock(h);
        return *this;
    }
    Builder& data(std::string_view content) {
        m_bytes += content;
        // The outer modulo keeps full blocks unpadded: 5 bytes get 507 zeros, 512 or 0 bytes get
        // none.
        m_bytes.append((512 - content.size() % 512) % 512, '\0');
        return *this;
    }
    Builder& file(std::string name, std::string_view content, unsigned mode = 0644) {
        Header h;
        h.name = std::move(name);
        h.size = content.size();
        h.mode = mode;
        return header(h).data(content);
    }
    Builder& dir(std::string name, unsigned mode = 0755) {
        Header h;
        h.name = std::move(name);
        h.type = '5';
        h.mode = mode;
        return header(h);
    }
    Builder& symlink(std::string name, std::string target) {
        Header h;
        h.name = std::move(name);
        h.type = '2';
        h.mode = 0777;
        h.linkName = std::move(target);
        return header(h);
    }
    Builder& hardlink(std::string name, std::string target) {
        Header h;
        h.name = std::move(name);
        h.type = '1';
        h.linkName = std::move(target);
        return header(h);
    }
    // An extension header ('x', 'g', 'L' or 'K') with its data.
    Builder& extension(char type, std::string_view content) {
        Header h;
        h.name = "././@Ext";
        h.type = type;
        h.size = content.size();
        return header(h).data(content);
    }
    Builder& pax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
        std::string content;
        for (const auto& [key, value] : records)
            content += paxRecord(key, value);
        return extension(type, content);
    }
    Builder& raw(std::string_view bytes) {
        m_bytes += bytes;
        return *this;
    }
    // Two zero blocks, plus extra zero bytes.
    Builder& end(std::size_t extraZeros = 0) {
        m_bytes.append(1024 + extraZeros, '\0');
        return *this;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

}  // namespace tar_test
