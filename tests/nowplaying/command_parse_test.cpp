// Command.parse over the input lines the protocol accepts and refuses, and the run-mode
// choice from arguments.
#include <gtest/gtest.h>

#include "model.h"
#include "runner.h"

namespace nowplaying {
namespace {

// Turns a parse result into short text, so that the tables can compare strings. A dropped line
// gives "none", while a source selection without an id gives "select none", which keeps the two
// cases apart.
std::string describe(const std::optional<Command>& command) {
    if (!command)
        return "none";
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::TransportCommand>) {
                // Indexed by the numeric value of the enumerator, so the order here must match the
                // order of the transport enumeration.
                static const char* names[] = {"play", "pause", "toggle", "next", "previous"};
                return names[static_cast<int>(c.transport)];
            } else if constexpr (std::is_same_v<T, Command::Seek>) {
                char buffer[64];
                // %g drops trailing zeros: 12.5 prints as "seek 12.5" and 12.0 as "seek 12". It
                // keeps six significant digits, which is enough for the positions in the table.
                std::snprintf(buffer, sizeof buffer, "seek %g", c.position);
                return buffer;
            } else if constexpr (std::is_same_v<T, Command::SelectSource>) {
                return c.id ? "select " + *c.id : "select none";
            } else {
                // Catches whatever is left, so a new kind of command would also print as "refresh"
                // until it gets a branch of its own.
                return "refresh";
            }
        },
        command->kind);
}

TEST(CommandParse, Table) {
    // Space around the line is trimmed, including the Unicode space and line separator, and
    // unknown keys are ignored, but a second document after the first refuses the line. A seek
    // position may be a number, a boolean (true gives 1) or a string: spaces and tabs around the
    // string are trimmed, a line feed refuses it, and "0x10" reads as 16. 1e400 is refused because
    // it does not fit a double. For selectSource a null or blank id clears the choice, while a
    // missing id refuses the line.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"cmd":"play"})", "play"},
        {R"({"cmd":"pause"})", "pause"},
        {R"({"cmd":"toggle"})", "toggle"},
        {R"({"cmd":"next"})", "next"},
        {R"({"cmd":"previous"})", "previous"},
        {R"({"cmd":"refresh"})", "refresh"},
        {"  {\"cmd\":\"next\"}  \r", "next"},
        {"\u3000{\"cmd\":\"next\"}\u2028", "next"},
        {R"({"cmd":"play","extra":[1,2,{"a":null}]})", "play"},
        {R"({"cmd":"p\u006cay"})", "play"},
        {"", "none"},
        {"   \t ", "none"},
        {"not json", "none"},
        {R"(["cmd","play"])", "none"},
        {R"("play")", "none"},
        {R"({"command":"play"})", "none"},
        {R"({"cmd":"PLAY"})", "none"},
        {R"({"cmd":1})", "none"},
        {R"({"cmd":null})", "none"},
        {R"({"cmd":"stop"})", "none"},
        {R"({"cmd":"play",})", "none"},
        {R"({'cmd':'play'})", "none"},
        {R"({"cmd":"play"} {"cmd":"pause"})", "none"},
        // seek
        {R"({"cmd":"seek","position":12.5})", "seek 12.5"},
        {R"({"cmd":"seek","position":12})", "seek 12"},
        {R"({"cmd":"seek","position":" 12.5\t"})", "seek 12.5"},
        {R"({"cmd":"seek","position":"12.5\n"})", "none"},
        {R"({"cmd":"seek","position":null})", "none"},
        {R"({"cmd":"seek","position":""})", "none"},
        {R"({"cmd":"seek"})", "none"},
        {R"({"cmd":"seek","position":"infinity"})", "none"},
        {R"({"cmd":"seek","position":"nan"})", "none"},
        {R"({"cmd":"seek","position":[1]})", "none"},
        {R"({"cmd":"seek","position":{"v":1}})", "none"},
        {R"({"cmd":"seek","position":true})", "seek 1"},
        {R"({"cmd":"seek","position":-3})", "seek -3"},
        {R"({"cmd":"seek","position":"0x10"})", "seek 16"},
        {R"({"cmd":"seek","position":1e400})", "none"},
        // selectSource
        {R"({"cmd":"selectSource","id":null})", "select none"},
        {R"({"cmd":"selectSource","id":"  "})", "select none"},
        {R"({"cmd":"selectSource","id":" com.x "})", "select com.x"},
        {R"({"cmd":"selectSource"})", "none"},
        {R"({"cmd":"selectSource","id":3})", "none"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(describe(Command::parse(line)), expected);
    }
}

// No JSON text holds a raw NUL byte, wherever it stands; the JSON library alone would read the
// text before it as the whole document.
TEST(CommandParse, LinesWithANulByteAreDropped) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal; a plain character pointer would end at
    // the first NUL, and the parser would never see it. The byte stands after the document, before
    // it, inside a string and inside a number.
    const std::string lines[] = {
        "{\"cmd\":\"play\"}\0garbage"s,
        "{\"cmd\":\"next\"} \0["s,
        "{\"cmd\":\"play\"}\0"s,
        "\0{\"cmd\":\"play\"}"s,
        "{\"cmd\":\"pl\0ay\"}"s,
        "{\"cmd\":\"seek\",\"position\":1\0}"s,
    };
    for (const std::string& line : lines) {
        // PrintToString shows the NUL as an escape, so a failure message displays the entire line.
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(describe(Command::parse(line)), "none");
    }
}

TEST(RunModeFromArguments, Table) {
    // Arguments are matched whole and by case, so "--ONCE" and "--once=" count as unknown, and
    // unknown ones are ignored. When both flags are given, list wins in either order.
    const std::pair<std::vector<std::string>, RunMode> cases[] = {
        {{}, RunMode::stream},
        {{"--once"}, RunMode::once},
        {{"--list"}, RunMode::list},
        {{"--once", "--list"}, RunMode::list},
        {{"--list", "--once"}, RunMode::list},
        {{"--ONCE"}, RunMode::stream},
        {{"x", "--once", "y"}, RunMode::once},
        {{"--once="}, RunMode::stream},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(Runner::fromArguments(arguments), expected);
    }
}

}  // namespace
}  // namespace nowplaying
