// Binding JSON objects to C++ structs from a short declaration of their fields.
//
// A record is a plain struct whose default member initialisers are the defaults of its optional
// members. Declare its JSON form once by specialising base::json::Record, in the order the keys
// are written:
//
//     template <> struct base::json::Record<Span> {
//         static constexpr FieldDesc fields[] = {
//             optional<&Span::literal_hex>("literal_hex"),   // std::optional<...>: null = absent
//             optional<&Span::path>("path"),
//             required<&Span::size>("size"),
//         };
//     };
//
// Member types the layer knows: std::string (owns its bytes), std::string_view (bytes copied into
// ReadOptions::strings, an arena the caller keeps alive), std::uint8_t/16/32/64, bool, enums with
// a base::json::EnumNames specialisation (read by name, or by value as a number or a string of
// digits; written by name), other records (nested objects), std::vector/std::pmr::vector of any
// of these (arrays; elements are appended with emplace_back, so a pmr vector allocates from its
// own resource), and std::optional of any of these (JSON null reads as absent, absent writes as
// null). A required member must be present; an optional member keeps its default when missing.
// Null is accepted only for std::optional members.
//
// Reading (read) is strict or lenient about keys the record does not declare; errors are the
// reader's own names: SyntaxError, UnexpectedEndOfInput, UnexpectedToken (wrong JSON type, null
// for a non-optional member, a top-level value that is not an object), UnknownField,
// DuplicateField, MissingField, InvalidEnumTag, Overflow, InvalidCharacter, InvalidNumber; and
// OutOfMemory, and the caller's own error for a text over the size cap (checked before parsing).
// Integer members take a number, a whole number written with fraction or exponent, or a string
// holding either (base/json_number.h). Only whitespace may follow the object. The target is
// left partly filled on failure; callers discard it.
//
// Writing (write) emits every declared member in declaration order through a json::Writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_number.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace base::json {

// Specialise with `static constexpr FieldDesc fields[] = {...};`.
template <class T>
struct Record;

// Specialise with `static constexpr std::string_view names[] = {...};`, the name of value i at i.
template <class E>
struct EnumNames;

enum class UnknownKeys : std::uint8_t {
    Reject,  // UnknownField
    Skip,    // the value is skipped, whatever it is
};

struct ReadOptions {
    UnknownKeys unknownKeys = UnknownKeys::Reject;
    // Texts longer than maxBytes fail with tooLarge before anything is parsed.
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
    Error tooLarge = Error::StreamTooLong;
    // Where std::string_view members are copied to; required when the record has any.
    std::pmr::memory_resource* strings = nullptr;
};

// One JSON scalar as the tokenizer delivered it.
struct Token {
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsignedValue = 0;
    std::int64_t negativeValue = 0;
    std::string_view text;           // Float: the number's text; String: the decoded string
    std::string* owned = nullptr;    // String: the tokenizer's buffer, free to be moved from
};

struct ReadContext {
    std::pmr::memory_resource* strings = nullptr;
};

struct RecordDesc;

// What the reader and writer do with one member type. Built by opsFor<T>; not for direct use.
struct ValueOps {
    Result<void> (*scalar)(ReadContext&, void* target, const Token&);
    const RecordDesc* record;          // set: the value is an object bound to this record
    const ValueOps* element;           // set: the value is an array of these
    void* (*append)(void* container);  // arrays: adds a default element, returns it
    void* (*engage)(void* target);     // optional composites: makes the value present, returns it
    Result<void> (*write)(Writer&, const void* value);
};

enum class Presence : std::uint8_t { Required, Optional };

struct FieldDesc {
    std::string_view key;
    Presence presence;
    void* (*member)(void* record);
    const void* (*constMember)(const void* record);
    const ValueOps* ops;
};

struct RecordDesc {
    std::span<const FieldDesc> fields;
};

namespace detail {

template <auto Member>
struct MemberOf;
template <class C, class V, V C::*Member>
struct MemberOf<Member> {
    using Class = C;
    using Value = V;
    static void* get(void* record) { return &(static_cast<C*>(record)->*Member); }
    static const void* getConst(const void* record) { return &(static_cast<const C*>(record)->*Member); }
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using Inner = T; };
template <class T> struct IsList : std::false_type {};
template <class T, class A> struct IsList<std::vector<T, A>> : std::true_type { using Element = T; };
template <class T> concept HasRecord = requires { Record<T>::fields; };
template <class T> concept HasEnumNames = std::is_enum_v<T> && requires { EnumNames<T>::names; };

Result<void> rejectScalar(ReadContext&, void*, const Token&);
Result<std::uint64_t> integerFrom(const Token& token, std::uint64_t max);
Result<std::size_t> enumIndexFrom(const Token& token, std::span<const std::string_view> names);
Result<std::string_view> copyString(ReadContext& context, std::string_view text);
Result<void> writeRecordErased(Writer& writer, const RecordDesc& desc, const void* record);

template <class T>
constexpr ValueOps makeOps();

}  // namespace detail

template <class T>
inline constexpr ValueOps opsFor = detail::makeOps<T>();

template <class T>
inline constexpr RecordDesc recordDescFor{std::span<const FieldDesc>(Record<T>::fields)};

template <auto Member>
constexpr FieldDesc required(std::string_view key) {
    using M = detail::MemberOf<Member>;
    return {key, Presence::Required, &M::get, &M::getConst, &opsFor<typename M::Value>};
}

template <auto Member>
constexpr FieldDesc optional(std::string_view key) {
    using M = detail::MemberOf<Member>;
    return {key, Presence::Optional, &M::get, &M::getConst, &opsFor<typename M::Value>};
}

namespace detail {

template <class T>
Result<void> readString(ReadContext& context, void* target, const Token& token) {
    if (token.type != Token::Type::String)
        return fail(Error::UnexpectedToken);
    if constexpr (std::is_same_v<T, std::string>) {
        *static_cast<std::string*>(target) = token.owned ? std::move(*token.owned) : std::string(token.text);
    } else {
        *static_cast<std::string_view*>(target) = TRY(copyString(context, token.text));
    }
    return ok();
}

template <class T>
Result<void> readInteger(ReadContext&, void* target, const Token& token) {
    *static_cast<T*>(target) = static_cast<T>(TRY(integerFrom(token, std::numeric_limits<T>::max())));
    return ok();
}

inline Result<void> readBool(ReadContext&, void* target, const Token& token) {
    if (token.type != Token::Type::Bool)
        return fail(Error::UnexpectedToken);
    *static_cast<bool*>(target) = token.boolean;
    return ok();
}

template <class E>
Result<void> readEnum(ReadContext&, void* target, const Token& token) {
    std::size_t index = TRY(enumIndexFrom(token, std::span<const std::string_view>(EnumNames<E>::names)));
    *static_cast<E*>(target) = static_cast<E>(index);
    return ok();
}

template <class T>
Result<void> readOptional(ReadContext& context, void* target, const Token& token) {
    auto& value = *static_cast<std::optional<T>*>(target);
    if (token.type == Token::Type::Null) {
        value.reset();
        return ok();
    }
    value.emplace();
    return opsFor<T>.scalar(context, &*value, token);
}

template <class T>
void* engageOptional(void* target) {
    return &static_cast<std::optional<T>*>(target)->emplace();
}

template <class L>
void* appendTo(void* container) {
    return &static_cast<L*>(container)->emplace_back();
}

template <class T>
Result<void> writeValue(Writer& writer, const void* value) {
    const T& v = *static_cast<const T*>(value);
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return writer.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return writer.boolean(v);
    } else if constexpr (std::is_integral_v<T>) {
        return writer.unsignedInteger(v);
    } else if constexpr (HasEnumNames<T>) {
        std::span<const std::string_view> names(EnumNames<T>::names);
        auto index = static_cast<std::size_t>(v);
        if (index < names.size())
            return writer.string(names[index]);
        return writer.unsignedInteger(index);
    } else if constexpr (IsOptional<T>::value) {
        if (!v)
            return writer.null();
        return writeValue<typename IsOptional<T>::Inner>(writer, &*v);
    } else if constexpr (IsList<T>::value) {
        TRY(writer.beginArray());
        for (const auto& element : v)
            TRY(writeValue<typename IsList<T>::Element>(writer, &element));
        return writer.endArray();
    } else {
        static_assert(HasRecord<T>, "no JSON form declared for this member type");
        return writeRecordErased(writer, recordDescFor<T>, &v);
    }
}

template <class T>
constexpr ValueOps makeOps() {
    ValueOps ops{&rejectScalar, nullptr, nullptr, nullptr, nullptr, &writeValue<T>};
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        ops.scalar = &readString<T>;
    } else if constexpr (std::is_same_v<T, bool>) {
        ops.scalar = &readBool;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        ops.scalar = &readInteger<T>;
    } else if constexpr (HasEnumNames<T>) {
        ops.scalar = &readEnum<T>;
    } else if constexpr (IsOptional<T>::value) {
        using Inner = typename IsOptional<T>::Inner;
        ops.scalar = &readOptional<Inner>;
        ops.record = opsFor<Inner>.record;
        ops.element = opsFor<Inner>.element;
        ops.append = opsFor<Inner>.append;
        if constexpr (HasRecord<Inner> || IsList<Inner>::value)
            ops.engage = &engageOptional<Inner>;
    } else if constexpr (IsList<T>::value) {
        ops.element = &opsFor<typename IsList<T>::Element>;
        ops.append = &appendTo<T>;
    } else {
        static_assert(HasRecord<T>, "no JSON form declared for this member type");
        static_assert(std::size(Record<T>::fields) <= 64, "a record declares at most 64 fields");
        ops.record = &recordDescFor<T>;
    }
    return ops;
}

Result<void> readErased(std::string_view text, void* target, const ValueOps& ops, const ReadOptions& options);

}  // namespace detail

// Reads text as one JSON object into out (see the top of this file).
template <class T>
Result<void> read(std::string_view text, T& out, const ReadOptions& options = {}) {
    return detail::readErased(text, &out, opsFor<T>, options);
}

// Writes value as one JSON object, every declared member in order.
template <class T>
Result<void> write(Writer& writer, const T& value) {
    return detail::writeValue<T>(writer, &value);
}

// Writes value as a whole document in the given layout.
template <class T>
Result<void> writeDocument(Output& output, Layout layout, const T& value) {
    Writer writer(output, layout);
    return write(writer, value);
}

}  // namespace base::json
