// Reading integer members. A member may be written as a JSON number or as a string holding one.
// Plain digits are a decimal integer; a number with a fraction or exponent is taken when its
// value is whole. The value is computed exactly from the text, so 2^64 - 1 written as
// "18446744073709551615", "1.8446744073709551615e19" or with a trailing ".0" all read the same.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace base::json {

// The text of a JSON number token (as the tokenizer accepted it) as an integer in [0, max]:
// InvalidNumber when the value is not whole, Overflow when it is negative or above max.
Result<std::uint64_t> wholeNumberFromToken(std::string_view text, std::uint64_t max);

// The content of a JSON string given for an integer member: plain digits, or a JSON number with
// fraction or exponent. InvalidCharacter for a byte that does not belong, else as above.
Result<std::uint64_t> wholeNumberFromString(std::string_view text, std::uint64_t max);

}  // namespace base::json
