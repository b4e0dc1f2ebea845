// A loosely typed value, standing in for the Foundation objects that MediaRemote hands out
// (its info dictionary and its client object) and for what a JSON reader produces.
// Values are immutable once built and cheap to copy: containers share their payload.
// This header is shared by the helper and the stand-in framework, which exchange values
// across the library boundary, so it is header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation {

class Value {
public:
    enum class Kind {
        Null,        // NSNull
        Double,      // a plain floating-point number
        Integer,     // a plain integer
        Number,      // a boxed number (NSNumber); may hold a boolean
        Text,
        Date,        // seconds since 1970-01-01T00:00:00Z
        Bytes,
        Array,
        Dictionary,  // keys are values too; most dictionaries use text keys
        Object,      // an object answering key-value coding for its properties
        Opaque,      // an object that offers nothing (not key-value coding compliant)
    };
    enum class NumberKind { Integer, Floating, Boolean };

    using Entries = std::vector<std::pair<Value, Value>>;

    Value() = default;

    static Value null() { return Value(Kind::Null); }
    static Value real(double d) { Value v(Kind::Double); v.m_double = d; return v; }
    static Value integer(std::int64_t i) { Value v(Kind::Integer); v.m_int = i; return v; }
    static Value boxed(double d) { Value v(Kind::Number); v.m_number = NumberKind::Floating; v.m_double = d; return v; }
    static Value boxed(std::int64_t i) { Value v(Kind::Number); v.m_number = NumberKind::Integer; v.m_int = i; return v; }
    static Value boxedBool(bool b) { Value v(Kind::Number); v.m_number = NumberKind::Boolean; v.m_int = b ? 1 : 0; return v; }
    static Value text(std::string s) { Value v(Kind::Text); v.m_text = std::move(s); return v; }
    static Value date(double secondsSince1970) { Value v(Kind::Date); v.m_double = secondsSince1970; return v; }
    static Value bytes(std::string data) { Value v(Kind::Bytes); v.m_text = std::move(data); return v; }
    static Value array(std::vector<Value> items) {
        Value v(Kind::Array);
        v.m_items = std::make_shared<const std::vector<Value>>(std::move(items));
        return v;
    }
    static Value dictionary(Entries entries) {
        Value v(Kind::Dictionary);
        v.m_entries = std::make_shared<const Entries>(std::move(entries));
        return v;
    }
    // An object whose properties answer key-value coding; property names are text keys.
    static Value object(std::string className, Entries properties) {
        Value v(Kind::Object);
        v.m_text = std::move(className);
        v.m_entries = std::make_shared<const Entries>(std::move(properties));
        return v;
    }
    static Value opaque() { return Value(Kind::Opaque); }

    Kind kind() const { return m_kind; }
    NumberKind numberKind() const { return m_number; }
    double realValue() const { return m_double; }         // Double, Date, Number(Floating)
    std::int64_t integerValue() const { return m_int; }   // Integer, Number(Integer/Boolean)
    const std::string& textValue() const { return m_text; }  // Text, Bytes, Object's class name
    const std::vector<Value>& items() const { return m_items ? *m_items : emptyItems(); }
    const Entries& entries() const { return m_entries ? *m_entries : emptyEntries(); }

    // Dictionary (or object property) lookup by a text key; nullptr when missing.
    const Value* find(std::string_view key) const {
        for (const auto& [k, v] : entries())
            if (k.m_kind == Kind::Text && k.m_text == key)
                return &v;
        return nullptr;
    }
    // True when every key of a dictionary is text.
    bool hasTextKeys() const {
        for (const auto& entry : entries())
            if (entry.first.m_kind != Kind::Text)
                return false;
        return true;
    }
    // Key-value coding: does the object respond to the selector named `key`?
    bool respondsTo(std::string_view key) const { return m_kind == Kind::Object && find(key) != nullptr; }

private:
    explicit Value(Kind kind) : m_kind(kind) {}
    static const std::vector<Value>& emptyItems() { static const std::vector<Value> e; return e; }
    static const Entries& emptyEntries() { static const Entries e; return e; }

    Kind m_kind = Kind::Null;
    NumberKind m_number = NumberKind::Integer;
    double m_double = 0;
    std::int64_t m_int = 0;
    std::string m_text;
    std::shared_ptr<const std::vector<Value>> m_items;
    std::shared_ptr<const Entries> m_entries;
};

}  // namespace foundation
