/*
 * Converts now-playing values between loose and typed forms: enums to strings and back, and
 * property values to numbers or text. Input that does not convert gives an absent optional instead
 * of a made-up default. Name lookups and the equality operators in model.h share one text
 * comparison, textEqual, so they agree on what counts as the same text. No state is kept apart
 * from one locale object created on first use.
 */
#include "model.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <locale.h>

#include "platform/crypto.h"
#include "platform/text.h"

namespace nowplaying {

std::string_view rawValue(PlaybackStatus status) {
    switch (status) {
    case PlaybackStatus::playing: return "playing";
    case PlaybackStatus::paused: return "paused";
    case PlaybackStatus::stopped: return "stopped";
    }
    // Reached only when the enum holds a value outside its enumerators, for example after a cast;
    // it then reads as stopped.
    return "stopped";
}

std::string_view rawValue(Backend backend) {
    switch (backend) {
    case Backend::mediaRemote: return "macos-mediaremote";
    case Backend::scripting: return "macos-scripting";
    }
    return "macos-mediaremote";
}

std::optional<PlaybackStatus> playbackStatusFrom(std::string_view text) {
    // Matching goes through rawValue, so each name is spelled in one place. A new enumerator must
    // also be added to this list, or its name will not be recognised.
    for (PlaybackStatus s : {PlaybackStatus::playing, PlaybackStatus::paused, PlaybackStatus::stopped})
        if (textEqual(text, rawValue(s)))
            return s;
    return std::nullopt;
}

std::optional<Backend> backendFrom(std::string_view text) {
    for (Backend b : {Backend::mediaRemote, Backend::scripting})
        if (textEqual(text, rawValue(b)))
            return b;
    return std::nullopt;
}

bool textEqual(std::string_view a, std::string_view b) { return text::equal(a, b); }

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent texts are equal, while an absent text differs from a present but empty one.
    if (!a || !b)
        return !a && !b;
    return text::equal(*a, *b);
}

bool numberEqual(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

// Rounds to a whole millisecond, halves away from zero: 0.0625 s is 62.5 ms and gives 63.
double unixMillisFromSeconds(double secondsSince1970) { return std::round(secondsSince1970 * 1000.0); }

double unixMillis(Date date) {
    using namespace std::chrono;
    double seconds = duration<double>(date.time_since_epoch()).count();
    return unixMillisFromSeconds(seconds);
}

namespace {

// Parses all of `text` as a C-locale floating-point literal (decimal, hexadecimal, infinity,
// not-a-number); leading whitespace is refused.
std::optional<double> parseWholeDouble(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    unsigned char first = static_cast<unsigned char>(text.front());
    // strtod_l skips leading whitespace by itself, so it has to be refused before the call.
    if (first == ' ' || (first >= 0x09 && first <= 0x0D))
        return std::nullopt;
    // A fixed "C" locale keeps "." as the decimal point even if the process locale uses a comma.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    // The number must use up the whole text: "12abc" stops at offset 2 of 5 and is refused.
    // Overflow is not refused: "1e999" gives infinity, which finiteOrNil turns into absent.
    if (end != copy.c_str() + copy.size() || end == copy.c_str())
        return std::nullopt;
    return value;
}

std::string shortestDecimal(double d) {
    char buffer[64];
    // Produces the fewest digits that read back as the same double, in no locale: 5.0 gives "5".
    // No double needs as many as 64 characters this way.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::optional<double> doubleValue(const foundation::Value* value) {
    using Kind = foundation::Value::Kind;
    if (value == nullptr)
        return std::nullopt;
    switch (value->kind()) {
    case Kind::Double:
        return value->realValue();
    case Kind::Integer:
        // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
        return static_cast<double>(value->integerValue());
    case Kind::Number:
        if (value->numberKind() == foundation::Value::NumberKind::Floating)
            return value->realValue();
        return static_cast<double>(value->integerValue());
    case Kind::Text:
        return parseWholeDouble(text::trimBlanks(value->textValue()));
    default:
        return std::nullopt;
    }
}

std::optional<std::string> stringValue(const foundation::Value* value) {
    using Kind = foundation::Value::Kind;
    if (value == nullptr)
        return std::nullopt;
    if (value->kind() == Kind::Text)
        return value->textValue();
    // Of the numeric kinds only Number becomes text; Integer and Double fall through to absent.
    if (value->kind() == Kind::Number) {
        if (value->numberKind() == foundation::Value::NumberKind::Floating)
            return shortestDecimal(value->realValue());
        return std::to_string(value->integerValue());
    }
    return std::nullopt;
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // The trimmed text is what gets returned, so " a " gives "a" and a text of blanks alone gives
    // absent.
    std::string_view trimmed = text::trimWhitespace(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<double> finiteOrNil(std::optional<double> number) {
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return number;
}

std::string sha1Hex(std::string_view bytes) {
    std::string digest = crypto::sha1(bytes);
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (unsigned char c : digest) {
        // Room for two digits and the terminator, of which only the digits are appended. Zero
        // padding keeps byte 10 as "0a", so the result is twice the digest's length, or empty if
        // hashing failed.
        char piece[3];
        std::snprintf(piece, sizeof piece, "%02x", c);
        hex.append(piece, 2);
    }
    return hex;
}

std::optional<std::string> imageMime(std::string_view bytes) {
    std::string_view head = bytes.substr(0, 12);
    if (head.starts_with(std::string_view("\x89\x50\x4E\x47", 4)))
        return "image/png";
    if (head.starts_with(std::string_view("\xFF\xD8\xFF", 3)))
        return "image/jpeg";
    if (head.starts_with("GIF8"))
        return "image/gif";
    // The length check guards substr(8, 4); bytes 4 to 7 lie between the two tags and are not
    // compared.
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

}  // namespace nowplaying
