// The record reader on top of nlohmann's SAX tokenizer. nlohmann only tokenizes here: every
// event is routed to the member that the current frame (object, array or skipped value) expects,
// and the first error stops the tokenizer. Nothing nlohmann throws leaves this file.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace base::json {

namespace detail {

Result<void> rejectScalar(ReadContext&, void*, const Token&) { return fail(Error::UnexpectedToken); }

Result<std::uint64_t> integerFrom(const Token& token, std::uint64_t max) {
    switch (token.type) {
    case Token::Type::Unsigned:
        if (token.unsignedValue > max)
            return fail(Error::Overflow);
        return token.unsignedValue;
    case Token::Type::Negative:
        if (token.negativeValue < 0)
            return fail(Error::Overflow);
        return static_cast<std::uint64_t>(token.negativeValue);
    case Token::Type::Float: return wholeNumberFromToken(token.text, max);
    case Token::Type::String: return wholeNumberFromString(token.text, max);
    case Token::Type::Null:
    case Token::Type::Bool: break;
    }
    return fail(Error::UnexpectedToken);
}

Result<std::size_t> enumIndexFrom(const Token& token, std::span<const std::string_view> names) {
    switch (token.type) {
    case Token::Type::String: {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == token.text)
                return i;
        auto value = wholeNumberFromString(token.text, names.size() - 1);
        bool plainDigits = token.text.find_first_not_of("0123456789") == std::string_view::npos;
        if (plainDigits && value)
            return static_cast<std::size_t>(*value);
        return fail(Error::InvalidEnumTag);
    }
    case Token::Type::Unsigned:
        if (token.unsignedValue < names.size())
            return static_cast<std::size_t>(token.unsignedValue);
        return fail(Error::InvalidEnumTag);
    case Token::Type::Negative:
        if (token.negativeValue == 0 && !names.empty())
            return std::size_t{0};
        return fail(Error::InvalidEnumTag);
    case Token::Type::Float: return fail(Error::InvalidEnumTag);
    case Token::Type::Null:
    case Token::Type::Bool: break;
    }
    return fail(Error::UnexpectedToken);
}

Result<std::string_view> copyString(ReadContext& context, std::string_view text) {
    if (text.empty())
        return std::string_view{};
    if (context.strings == nullptr)
        return fail(Error::Unexpected);  // a string_view member needs ReadOptions::strings
    try {
        auto* bytes = static_cast<char*>(context.strings->allocate(text.size(), 1));
        std::memcpy(bytes, text.data(), text.size());
        return std::string_view(bytes, text.size());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> writeRecordErased(Writer& writer, const RecordDesc& desc, const void* record) {
    TRY(writer.beginObject());
    for (const FieldDesc& field : desc.fields) {
        TRY(writer.key(field.key));
        TRY(field.ops->write(writer, field.constMember(record)));
    }
    return writer.endObject();
}

namespace {

constexpr int kNoField = -1;
constexpr int kSkipValue = -2;

struct Frame {
    enum class Type : std::uint8_t { Object, Array, Skip };
    Type type;
    void* target = nullptr;
    const ValueOps* ops = nullptr;   // Object: the record's ops; Array: the list's ops
    std::uint64_t seen = 0;          // Object: one bit per declared field
    int pending = kNoField;          // Object: field whose value comes next
    std::size_t depth = 0;           // Skip: open objects and arrays inside the skipped value
};

// Where the next value goes.
struct Slot {
    void* target = nullptr;
    const ValueOps* ops = nullptr;  // null: the value is skipped
};

class Binder {
public:
    using json = nlohmann::json;

    // overflowing: the places, counted over every number of the text in order, of numbers too
    // large for a double that the caller replaced by 0 so that the tokenizer goes on past them.
    Binder(void* root, const ValueOps& rootOps, const ReadOptions& options, std::size_t textSize,
           std::span<const std::size_t> overflowing = {})
        : m_root(root), m_rootOps(rootOps), m_unknownKeys(options.unknownKeys), m_textSize(textSize),
          m_overflowing(overflowing) {
        m_context.strings = options.strings;
    }

    Error error() const { return m_error; }

    bool null() { return scalar(Token{}); }
    bool boolean(bool value) {
        Token token;
        token.type = Token::Type::Bool;
        token.boolean = value;
        return scalar(token);
    }
    bool number_integer(json::number_integer_t value) {
        if (nextNumberOverflows())
            return overflowingNumber();
        Token token;
        token.type = Token::Type::Negative;
        token.negativeValue = value;
        return scalar(token);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        if (nextNumberOverflows())
            return overflowingNumber();
        Token token;
        token.type = Token::Type::Unsigned;
        token.unsignedValue = value;
        return scalar(token);
    }
    bool number_float(json::number_float_t, const json::string_t& text) {
        if (nextNumberOverflows())
            return overflowingNumber();
        Token token;
        token.type = Token::Type::Float;
        token.text = text;
        return scalar(token);
    }
    bool string(json::string_t& value) {
        Token token;
        token.type = Token::Type::String;
        token.text = value;
        token.owned = &value;
        return scalar(token);
    }
    bool binary(json::binary_t&) { return failWith(Error::UnexpectedToken); }

    bool start_object(std::size_t) { return startContainer(Frame::Type::Object); }

    // Objects and arrays open the same way: inside a skipped value they only deepen the skip; a
    // slot the record does not declare starts a skip; otherwise the slot must take this kind.
    bool startContainer(Frame::Type type) {
        if (!m_frames.empty() && m_frames.back().type == Frame::Type::Skip) {
            ++m_frames.back().depth;
            return true;
        }
        auto slot = nextSlot();
        if (!slot)
            return failWith(slot.error());
        if (slot->ops == nullptr)
            return push(Frame{.type = Frame::Type::Skip, .depth = 1});
        bool accepts = type == Frame::Type::Object ? slot->ops->record != nullptr : slot->ops->element != nullptr;
        if (!accepts)
            return failWith(Error::UnexpectedToken);
        void* target = slot->ops->engage ? slot->ops->engage(slot->target) : slot->target;
        return push(Frame{.type = type, .target = target, .ops = slot->ops});
    }

    bool key(json::string_t& name) {
        Frame& frame = m_frames.back();
        if (frame.type == Frame::Type::Skip)
            return true;
        std::span<const FieldDesc> fields = frame.ops->record->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != name)
                continue;
            std::uint64_t bit = std::uint64_t{1} << i;
            if (frame.seen & bit)
                return failWith(Error::DuplicateField);
            frame.seen |= bit;
            frame.pending = static_cast<int>(i);
            return true;
        }
        if (m_unknownKeys == UnknownKeys::Reject)
            return failWith(Error::UnknownField);
        frame.pending = kSkipValue;
        return true;
    }

    bool end_object() {
        Frame& frame = m_frames.back();
        if (frame.type == Frame::Type::Object) {
            std::span<const FieldDesc> fields = frame.ops->record->fields;
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].presence == Presence::Required && !(frame.seen & (std::uint64_t{1} << i)))
                    return failWith(Error::MissingField);
        }
        return pop();
    }

    bool start_array(std::size_t) { return startContainer(Frame::Type::Array); }

    bool end_array() { return pop(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // 406: a number too large for a double (such as 1e400).
        if (error.id == 406)
            return failWith(Error::Overflow);
        // The tokenizer counts the end of the input as one character read: a position past the
        // text means it ran out of input, unless it only complains about trailing text.
        const char* message = error.what();
        bool atEnd = std::strstr(message, "unexpected end of input") != nullptr ||
                     (position > m_textSize && std::strstr(message, "; expected end of input") == nullptr);
        return failWith(atEnd ? Error::UnexpectedEndOfInput : Error::SyntaxError);
    }

private:
    bool failWith(Error error) {
        m_error = error;
        return false;
    }

    bool push(Frame frame) {
        m_frames.push_back(frame);
        return true;
    }

    // Closes the innermost frame; a finished member value clears its object's pending field.
    bool pop() {
        Frame& frame = m_frames.back();
        if (frame.type == Frame::Type::Skip && --frame.depth > 0)
            return true;
        m_frames.pop_back();
        if (!m_frames.empty() && m_frames.back().type == Frame::Type::Object)
            m_frames.back().pending = kNoField;
        return true;
    }

    Result<Slot> nextSlot() {
        if (m_frames.empty()) {
            if (m_rootTaken)
                return fail(Error::SyntaxError);
            m_rootTaken = true;
            return Slot{m_root, &m_rootOps};
        }
        Frame& frame = m_frames.back();
        switch (frame.type) {
        case Frame::Type::Object: {
            int pending = frame.pending;
            frame.pending = kNoField;
            if (pending == kSkipValue)
                return Slot{};
            if (pending == kNoField)
                return fail(Error::SyntaxError);  // a value without its key; the tokenizer prevents it
            const FieldDesc& field = frame.ops->record->fields[static_cast<std::size_t>(pending)];
            return Slot{field.member(frame.target), field.ops};
        }
        case Frame::Type::Array:
            return Slot{frame.ops->append(frame.target), frame.ops->element};
        case Frame::Type::Skip: return Slot{};
        }
        return fail(Error::SyntaxError);
    }

    bool nextNumberOverflows() {
        std::size_t index = m_numbers++;
        while (!m_overflowing.empty() && m_overflowing.front() < index)
            m_overflowing = m_overflowing.subspan(1);
        return !m_overflowing.empty() && m_overflowing.front() == index;
    }

    // A number too large for a double is fine where the value is skipped (a key the record does
    // not declare takes any value); a declared member cannot hold it.
    bool overflowingNumber() {
        if (!m_frames.empty() && m_frames.back().type == Frame::Type::Skip)
            return true;
        auto slot = nextSlot();
        if (!slot)
            return failWith(slot.error());
        if (slot->ops == nullptr)
            return true;
        return failWith(Error::Overflow);
    }

    bool scalar(const Token& token) {
        if (!m_frames.empty() && m_frames.back().type == Frame::Type::Skip)
            return true;
        auto slot = nextSlot();
        if (!slot)
            return failWith(slot.error());
        if (slot->ops == nullptr)
            return true;
        auto stored = slot->ops->scalar(m_context, slot->target, token);
        if (!stored)
            return failWith(stored.error());
        return true;
    }

    void* m_root;
    const ValueOps& m_rootOps;
    UnknownKeys m_unknownKeys;
    std::size_t m_textSize;
    ReadContext m_context;
    std::vector<Frame> m_frames;
    bool m_rootTaken = false;
    Error m_error = Error::SyntaxError;
    std::span<const std::size_t> m_overflowing;
    std::size_t m_numbers = 0;
};

struct OverflowingNumber {
    std::size_t index;   // among all numbers of the text, in order
    std::size_t offset;  // in the text
    std::size_t length;
};

// The numbers of the text that are too large for a double. Numbers are found outside strings as
// the tokenizer finds them: a run of number characters that starts with "-" or a digit. Only one
// with an exponent or more than 300 characters can be that large.
std::vector<OverflowingNumber> findOverflowingNumbers(std::string_view text) {
    std::vector<OverflowingNumber> found;
    std::size_t numbers = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        std::size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
        std::string_view number = text.substr(i, end - i);
        if (number.find_first_of("eE") != std::string_view::npos || number.size() > 300) {
            std::string terminated(number);
            char* stop = nullptr;
            double value = std::strtod(terminated.c_str(), &stop);
            if (stop == terminated.c_str() + terminated.size() && !std::isfinite(value))
                found.push_back({numbers, i, number.size()});
        }
        ++numbers;
        i = end;
    }
    return found;
}

}  // namespace

Result<void> readErased(std::string_view text, void* target, const ValueOps& ops, const ReadOptions& options) {
    if (text.size() > options.maxBytes)
        return fail(options.tooLarge);
    // nlohmann skips a leading byte order mark; a document here is plain JSON text.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(Error::SyntaxError);
    // nlohmann stops at a NUL byte as if the text ended there; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos)
        return fail(Error::SyntaxError);
    try {
        // The tokenizer gives up at a number too large for a double, even where the value would be
        // skipped. Where unknown keys are skipped, such numbers are replaced by a 0 of the same
        // width first, and the binder, told which they were, refuses only a declared one.
        std::string replaced;
        std::vector<std::size_t> overflowing;
        if (options.unknownKeys == UnknownKeys::Skip) {
            std::vector<OverflowingNumber> found = findOverflowingNumbers(text);
            if (!found.empty()) {
                replaced.assign(text);
                for (const OverflowingNumber& number : found) {
                    replaced.replace(number.offset, number.length, number.length, ' ');
                    replaced[number.offset] = '0';
                    overflowing.push_back(number.index);
                }
                text = replaced;
            }
        }
        Binder binder(target, ops, options, text.size(), overflowing);
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &binder))
            return fail(binder.error());
        return ok();
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::exception&) {
        // nlohmann reports malformed input through parse_error; anything it throws is a defect
        // of the input all the same.
        return fail(Error::SyntaxError);
    }
}

}  // namespace detail

}  // namespace base::json
