/*
 * Turns the text of a number into an unsigned 64-bit integer by working on its digits alone, never
 * through a floating-point value, so no precision is lost. String text with a point or exponent is
 * first checked against the JSON number grammar and then takes the same path as a number token;
 * other string text is read digit by digit. The token path does not check its characters, so its
 * caller must pass valid number text.
 */
#include "base/json_number.h"

namespace base::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether text follows the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
    std::size_t i = 0;
    // Advances the shared position past a run of digits and reports whether there was one, so "1."
    // and "1e" are refused.
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    // A leading zero stands alone: in "01.5" the scan stops at the 1 and the final length check
    // fails.
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == text.size();
}

}  // namespace

Result<std::uint64_t> wholeNumberFromToken(std::string_view text, std::uint64_t max) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    std::size_t expAt = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, expAt);
    std::int64_t exponent = 0;
    if (expAt != std::string_view::npos) {
        std::string_view exp = text.substr(expAt + 1);
        bool expNegative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '-' || exp.front() == '+'))
            exp.remove_prefix(1);
        // Saturate: any exponent this large already decides the outcome.
        for (char c : exp)
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (c - '0');
        if (expNegative)
            exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::string_view integral = mantissa.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);

    // The significant digits are integral followed by fraction, scaled by 10^(exponent - fraction length).
    // Strip leading zeros of the integral part and trailing zeros of the whole digit string.
    std::int64_t scale = exponent - static_cast<std::int64_t>(fraction.size());
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.remove_suffix(1);
        ++scale;
    }
    if (fraction.empty()) {
        // Trailing zeros can cancel a negative exponent: "10e-1" becomes the digit 1 with scale 0.
        // An all-zero part is left to the next loop.
        while (!integral.empty() && integral.back() == '0' && integral.find_first_not_of('0') != std::string_view::npos) {
            integral.remove_suffix(1);
            ++scale;
        }
    }
    while (!integral.empty() && integral.front() == '0')
        integral.remove_prefix(1);
    // Zeros after the point are leading zeros only when no integral digit remains: "0.05e2" leaves
    // the digit 5 with scale 0.
    if (integral.empty()) {
        while (!fraction.empty() && fraction.front() == '0')
            fraction.remove_prefix(1);
    }
    std::size_t significant = integral.size() + fraction.size();
    if (significant == 0)
        return 0;  // zero in any spelling, "-0.0e5" included
    // Tested before the sign, so "-1.5" gives InvalidNumber while "-1" gives Overflow.
    if (scale < 0)
        return fail(Error::InvalidNumber);  // a non-zero digit remains below the units
    if (negative)
        return fail(Error::Overflow);
    // UINT64_MAX has 20 digits, so anything longer cannot fit; a 20-digit value may still be too
    // large, which push detects.
    if (static_cast<std::int64_t>(significant) + scale > 20)
        return fail(Error::Overflow);
    std::uint64_t value = 0;
    auto push = [&](unsigned digit) -> bool {
        // Checked before multiplying, because unsigned arithmetic would wrap silently.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
        return true;
    };
    for (char c : integral)
        if (!push(static_cast<unsigned>(c - '0')))
            return fail(Error::Overflow);
    for (char c : fraction)
        if (!push(static_cast<unsigned>(c - '0')))
            return fail(Error::Overflow);
    for (std::int64_t i = 0; i < scale; ++i)
        if (!push(0))
            return fail(Error::Overflow);
    if (value > max)
        return fail(Error::Overflow);
    return value;
}

Result<std::uint64_t> wholeNumberFromString(std::string_view text, std::uint64_t max) {
    // Without a point or exponent the grammar is not applied: "007" reads as 7, but "007.0" is
    // refused.
    if (text.find_first_of(".eE") != std::string_view::npos) {
        if (!isJsonNumber(text))
            return fail(Error::InvalidCharacter);
        return wholeNumberFromToken(text, max);
    }
    if (text.empty())
        return fail(Error::InvalidCharacter);
    std::uint64_t value = 0;
    // Overflow is only noted here, so that a bad character further on still yields
    // InvalidCharacter.
    bool overflow = false;
    for (char c : text) {
        if (!isDigit(c))
            return fail(Error::InvalidCharacter);
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow || value > max)
        return fail(Error::Overflow);
    return value;
}

}  // namespace base::json
