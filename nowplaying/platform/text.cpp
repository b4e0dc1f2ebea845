/*
 * Compares, trims and repairs UTF-8 text with utf8proc. Comparison and map keys go through the
 * same canonical decomposition, so composed and decomposed spellings agree. The two trims share
 * one template and differ only in their predicate.
 */
#include "platform/text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace text {
namespace {

std::string decomposed(std::string_view s, bool* ok) {
    utf8proc_uint8_t* out = nullptr;
    // The explicit length lets embedded NUL bytes through. Invalid UTF-8 gives a negative result,
    // reported through `ok` so that callers can tell it from empty text.
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                      static_cast<utf8proc_ssize_t>(s.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    if (n < 0) {
        *ok = false;
        return {};
    }
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    *ok = true;
    return result;
}

bool isBlank(utf8proc_int32_t c) { return c == 0x09 || utf8proc_category(c) == UTF8PROC_CATEGORY_ZS; }

bool isWhitespace(utf8proc_int32_t c) {
    // Tab to carriage return and U+0085 are control characters (category Cc), so the category test
    // below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    utf8proc_category_t cat = utf8proc_category(c);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

template <class Pred>
std::string_view trim(std::string_view s, Pred pred) {
    // Leading: decode forwards.
    size_t begin = 0;
    while (begin < s.size()) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + begin),
                                              static_cast<utf8proc_ssize_t>(s.size() - begin), &c);
        if (n <= 0 || !pred(c))
            break;
        begin += static_cast<size_t>(n);
    }
    // Trailing: step back to the start of each code point.
    size_t end = s.size();
    while (end > begin) {
        // U+3000 is E3 80 80: `start` walks back over two continuation bytes to E3, and the decode
        // must then cover all three.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                                              static_cast<utf8proc_ssize_t>(end - start), &c);
        // A decode shorter than the span means stray bytes follow the code point, so trimming
        // stops there.
        if (n != static_cast<utf8proc_ssize_t>(end - start) || !pred(c))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

bool equal(std::string_view a, std::string_view b) {
    // Identical bytes are equal even when invalid; otherwise, text that cannot be decomposed
    // equals nothing else.
    if (a == b)
        return true;
    bool okA = false, okB = false;
    std::string da = decomposed(a, &okA);
    std::string db = decomposed(b, &okB);
    return okA && okB && da == db;
}

std::string canonical(std::string_view s) {
    bool ok = false;
    std::string d = decomposed(s, &ok);
    return ok ? d : std::string(s);
}

std::string_view trimBlanks(std::string_view s) { return trim(s, isBlank); }

std::string_view trimWhitespace(std::string_view s) { return trim(s, isWhitespace); }

std::string decodeLossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                                              static_cast<utf8proc_ssize_t>(bytes.size() - i), &c);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
            continue;
        }
        // One mark replaces one byte, so 41 FF 42 becomes A, U+FFFD, B, and decoding resumes at
        // the very next byte.
        out.append("\xEF\xBF\xBD");
        ++i;
    }
    return out;
}

}  // namespace text
