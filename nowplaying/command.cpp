#include <nlohmann/json.hpp>

#include "model.h"
#include "platform/text.h"

namespace nowplaying {
namespace {

using json = nlohmann::json;

// The loosely typed form of a JSON scalar, as the platform's JSON reader boxes it.
std::optional<foundation::Value> looseValue(const json& j) {
    using foundation::Value;
    switch (j.type()) {
    case json::value_t::null: return Value::null();
    case json::value_t::boolean: return Value::boxedBool(j.get<bool>());
    case json::value_t::number_integer: return Value::boxed(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return Value::boxed(static_cast<double>(u));
        return Value::boxed(static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float: return Value::boxed(j.get<double>());
    case json::value_t::string: return Value::text(j.get<std::string>());
    default: return Value::opaque();  // arrays and objects
    }
}

}  // namespace

std::optional<Command> Command::parse(std::string_view line) {
    std::string_view trimmed = text::trimWhitespace(line);
    if (trimmed.empty())
        return std::nullopt;
    // The JSON library takes a NUL byte for the end of the text and would accept what comes
    // before it; strict JSON never holds one, so such a line is no command.
    if (trimmed.find('\0') != std::string_view::npos)
        return std::nullopt;
    json document = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    auto cmd = document.find("cmd");
    if (cmd == document.end() || !cmd->is_string())
        return std::nullopt;
    const std::string name = cmd->get<std::string>();

    static constexpr std::pair<std::string_view, Transport> kTransports[] = {
        {"play", Transport::play}, {"pause", Transport::pause}, {"toggle", Transport::toggle},
        {"next", Transport::next}, {"previous", Transport::previous}};
    for (const auto& [word, transport] : kTransports)
        if (textEqual(name, word))
            return Command{TransportCommand{transport}};
    if (textEqual(name, "refresh"))
        return Command{Refresh{}};
    if (textEqual(name, "seek")) {
        auto position = document.find("position");
        if (position == document.end())
            return std::nullopt;
        auto loose = looseValue(*position);
        auto seconds = finiteOrNil(doubleValue(loose ? &*loose : nullptr));
        if (!seconds)
            return std::nullopt;
        return Command{Seek{*seconds}};
    }
    if (textEqual(name, "selectSource")) {
        auto id = document.find("id");
        if (id == document.end())
            return std::nullopt;
        if (id->is_null())
            return Command{SelectSource{std::nullopt}};
        if (!id->is_string())
            return std::nullopt;
        return Command{SelectSource{nonEmpty(id->get<std::string>())}};
    }
    return std::nullopt;
}

}  // namespace nowplaying
