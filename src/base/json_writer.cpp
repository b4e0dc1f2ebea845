/*
 * Turns a sequence of begin, key, value and end calls into JSON text and passes it piece by piece
 * to an Output. Values and opening brackets go through beforeValue, which decides on the comma and
 * line break from two pieces of state: a stack with one flag per open container, and a mark that a
 * key was just written. Keys and string values share writeEscaped, while escapedLength repeats its
 * scan to get the size without writing. Nothing is held back here, so pieces written before a
 * failure stay in the Output.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cstring>
#include <new>

namespace base::json {

Result<void> StringOutput::write(std::string_view bytes) {
    try {
        m_text.append(bytes);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return ok();
}

namespace {

// Escape sequence for a byte, or an empty view when the byte is written as it is.
std::string_view escapeFor(unsigned char byte, char (&scratch)[6]) {
    switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x0C: return "\\f";
    case 0x0A: return "\\n";
    case 0x0D: return "\\r";
    case 0x09: return "\\t";
    default: break;
    }
    if (byte >= 0x20)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    scratch[0] = '\\';
    scratch[1] = 'u';
    scratch[2] = '0';
    scratch[3] = '0';
    scratch[4] = kHex[byte >> 4];
    scratch[5] = kHex[byte & 0xF];
    return {scratch, 6};
}

// nextEscape repeats this condition as a vector comparison, and escapeFor must have a sequence for
// each byte accepted here; change the three together.
bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));

// The index of the first byte from `from` on that needs an escape, or value.size(). Texts here
// are mostly long runs that need none (hex digits, paths), so whole 16-byte blocks are checked at
// once and only a block that holds such a byte is looked at byte by byte.
std::size_t nextEscape(std::string_view value, std::size_t from) {
    const char* data = value.data();
    std::size_t i = from;
    for (; i + 16 <= value.size(); i += 16) {
        Block c;
        std::memcpy(&c, data + i, 16);
        // Each comparison fills a byte lane with ones or zeros, so both 64-bit halves are zero
        // exactly when no byte in the block needs an escape.
        Mask hit = (c < 0x20) | (c == '"') | (c == '\\');
        std::uint64_t halves[2];
        std::memcpy(halves, &hit, sizeof halves);
        if ((halves[0] | halves[1]) != 0)
            break;
    }
    // Finds the exact byte in the block that stopped the loop above, or checks a tail shorter than
    // 16 bytes.
    for (; i < value.size(); ++i)
        if (needsEscape(static_cast<unsigned char>(data[i])))
            return i;
    return value.size();
}

}  // namespace

Result<void> writeEscaped(Output& output, std::string_view value) {
    TRY(output.write("\""));
    std::size_t runStart = 0;
    char scratch[6];
    // Unescaped runs go out in one write each. For a"b the scan stops at 1: a is written, then \",
    // runStart becomes 2, and b follows after the loop.
    for (std::size_t i = nextEscape(value, 0); i < value.size(); i = nextEscape(value, runStart)) {
        if (i > runStart)
            TRY(output.write(value.substr(runStart, i - runStart)));
        TRY(output.write(escapeFor(static_cast<unsigned char>(value[i]), scratch)));
        runStart = i + 1;
    }
    if (runStart < value.size())
        TRY(output.write(value.substr(runStart)));
    return output.write("\"");
}

std::uint64_t escapedLength(std::string_view value) {
    std::uint64_t length = 2 + value.size();
    for (std::size_t i = nextEscape(value, 0); i < value.size(); i = nextEscape(value, i + 1)) {
        auto byte = static_cast<unsigned char>(value[i]);
        bool shortForm = byte == '"' || byte == '\\' || byte == 0x08 || byte == 0x0C || byte == 0x0A ||
                         byte == 0x0D || byte == 0x09;
        length += shortForm ? 1 : 5;
    }
    return length;
}

Result<void> Writer::newline(std::size_t depth) {
    static constexpr std::string_view kSpaces = "                                                                ";
    TRY(m_output.write("\n"));
    std::size_t width = depth * 2;
    while (width > 0) {
        std::size_t take = width < kSpaces.size() ? width : kSpaces.size();
        TRY(m_output.write(kSpaces.substr(0, take)));
        width -= take;
    }
    return ok();
}

// Places the separator before a value: nothing after a key or at the top, otherwise a comma
// (after the first element) and, indented, a line break with the element's indentation.
Result<void> Writer::beforeValue() {
    // The key has already placed the comma and indentation. Clearing the mark here keeps it from
    // suppressing the separator of a later value.
    if (m_afterKey) {
        m_afterKey = false;
        return ok();
    }
    if (m_nonEmpty.empty())
        return ok();
    if (m_nonEmpty.back())
        TRY(m_output.write(","));
    m_nonEmpty.back() = 1;
    if (m_layout == Layout::Indented)
        TRY(newline(m_nonEmpty.size()));
    return ok();
}

Result<void> Writer::key(std::string_view name) {
    if (!m_nonEmpty.empty()) {
        if (m_nonEmpty.back())
            TRY(m_output.write(","));
        m_nonEmpty.back() = 1;
    }
    if (m_layout == Layout::Indented)
        TRY(newline(m_nonEmpty.size()));
    TRY(writeEscaped(m_output, name));
    TRY(m_output.write(m_layout == Layout::Indented ? ": " : ":"));
    m_afterKey = true;
    return ok();
}

Result<void> Writer::beginObject() {
    TRY(beforeValue());
    TRY(m_output.write("{"));
    // Pushed only after beforeValue, which has to mark the enclosing container as non-empty, not
    // this new one.
    m_nonEmpty.push_back(0);
    return ok();
}

Result<void> Writer::beginArray() {
    TRY(beforeValue());
    TRY(m_output.write("["));
    m_nonEmpty.push_back(0);
    return ok();
}

Result<void> Writer::close(char bracket) {
    bool hadMembers = !m_nonEmpty.empty() && m_nonEmpty.back();
    // Popped before the line break, so the bracket is indented at the level of the enclosing
    // container.
    if (!m_nonEmpty.empty())
        m_nonEmpty.pop_back();
    if (hadMembers && m_layout == Layout::Indented)
        TRY(newline(m_nonEmpty.size()));
    return m_output.write(std::string_view(&bracket, 1));
}

Result<void> Writer::endObject() { return close('}'); }
Result<void> Writer::endArray() { return close(']'); }

Result<void> Writer::string(std::string_view value) {
    TRY(beforeValue());
    return writeEscaped(m_output, value);
}

Result<void> Writer::unsignedInteger(std::uint64_t value) {
    TRY(beforeValue());
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not checked.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return m_output.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

Result<void> Writer::signedInteger(std::int64_t value) {
    TRY(beforeValue());
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return m_output.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

Result<void> Writer::boolean(bool value) {
    TRY(beforeValue());
    return m_output.write(value ? "true" : "false");
}

Result<void> Writer::null() {
    TRY(beforeValue());
    return m_output.write("null");
}

}  // namespace base::json
