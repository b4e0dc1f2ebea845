// Unicode text rules of the helper: canonical equivalence and trimming by general category.
// Text is UTF-8; invalid sequences compare by their bytes.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True when `a` and `b` are canonically equivalent.
bool equal(std::string_view a, std::string_view b);

// The canonical decomposition of `s` (its bytes when it is not valid UTF-8); equal for
// canonically equivalent texts, so it serves as a map key.
std::string canonical(std::string_view s);

// Trims spaces (general category Zs) and tabs at both ends.
std::string_view trimBlanks(std::string_view s);

// Trims whitespace and line breaks at both ends: category Z, U+0009 to U+000D, U+0085.
std::string_view trimWhitespace(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string decodeLossy(std::string_view bytes);

}  // namespace text
