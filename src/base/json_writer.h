// JSON text writers. A Writer emits one document token by token into an Output, in one of the
// two layouts the system writes: Compact (no whitespace at all) or Indented (two spaces per
// level, one member or element per line, ": " after keys, no line break after the last brace;
// empty objects and arrays stay "{}" and "[]"). Strings are escaped the one way every document
// uses: quote and backslash get a backslash, 0x08 0x0C 0x0A 0x0D 0x09 become \b \f \n \r \t,
// other bytes below 0x20 become \u00xx with lowercase hex, every other byte is copied as is.
//
// The Writer trusts its caller for structure (a key before every member value, balanced
// begin/end); it only places separators. The first failure of the Output is returned and the
// text may then be incomplete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::json {

// Where a Writer puts its bytes.
class Output {
public:
    virtual ~Output() = default;
    virtual Result<void> write(std::string_view bytes) = 0;
};

// Adapts any writer with `Result<void> write(std::string_view)` (platform::ByteWriter, for one).
template <class W>
class OutputTo final : public Output {
public:
    explicit OutputTo(W& writer) : m_writer(writer) {}
    Result<void> write(std::string_view bytes) override { return m_writer.write(bytes); }

private:
    W& m_writer;
};

// Appends to a std::string; an allocation failure is OutOfMemory.
class StringOutput final : public Output {
public:
    Result<void> write(std::string_view bytes) override;
    const std::string& text() const { return m_text; }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
};

// Counts bytes and keeps none.
class CountingOutput final : public Output {
public:
    Result<void> write(std::string_view bytes) override {
        m_count += bytes.size();
        return ok();
    }
    std::uint64_t count() const { return m_count; }

private:
    std::uint64_t m_count = 0;
};

enum class Layout : std::uint8_t { Compact, Indented };

class Writer {
public:
    Writer(Output& output, Layout layout) : m_output(output), m_layout(layout) {}

    Result<void> beginObject();
    Result<void> endObject();
    Result<void> beginArray();
    Result<void> endArray();
    // The key of the next member of the current object.
    Result<void> key(std::string_view name);

    Result<void> string(std::string_view value);
    Result<void> unsignedInteger(std::uint64_t value);
    Result<void> signedInteger(std::int64_t value);
    Result<void> boolean(bool value);
    Result<void> null();

private:
    Result<void> beforeValue();
    Result<void> newline(std::size_t depth);
    Result<void> close(char bracket);

    Output& m_output;
    Layout m_layout;
    // One flag per open object or array: whether it already holds a member or element.
    std::vector<std::uint8_t> m_nonEmpty;
    bool m_afterKey = false;
};

// Writes value as a JSON string (quotes included) with the escaping above.
Result<void> writeEscaped(Output& output, std::string_view value);
// The number of bytes writeEscaped writes for value, quotes included.
std::uint64_t escapedLength(std::string_view value);

}  // namespace base::json
