// Run modes, entry points and how each run ends, for the program and the library host.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "harness.h"

namespace vnp_test {
namespace {

using namespace std::chrono_literals;

const json kLogLine = {{"type", "log"}, {"level", "error"}, {"message", "MediaRemote is unavailable on this system"}};

// With this scenario a run writes hello, sessions and state, the sequence the tests below compare
// against.
json playingScenario() {
    return {{"info", makeInfo("Song", {{"kMRMediaRemoteNowPlayingInfoArtist", "Artist"}})}, {"playing", true}};
}

// Counts up to the moment of the call, so it has to be called right after wait() to measure the
// child's run time.
double secondsSince(const Child& child) {
    return std::chrono::duration<double>(Clock::now() - child.started()).count();
}

// One way to launch the helper. For the library, `args` follow the library path on the host's
// command line, and the mode can come only from the variable.
struct Entry {
    const char* name;
    bool viaLibrary;
    std::vector<std::string> args;      // program arguments
    const char* modeVariable;           // VELDRA_NOWPLAYING_MODE, nullptr to leave unset
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Entry& entry, std::ostream* os) { *os << entry.name; }

std::unique_ptr<Child> start(const SystemRoot& root, const Entry& entry) {
    std::map<std::string, std::string> env;
    if (entry.modeVariable)
        env["VELDRA_NOWPLAYING_MODE"] = entry.modeVariable;
    if (entry.viaLibrary) {
        // The root's environment goes in first, so the entry's own variable wins if both set the
        // same key.
        auto merged = root.environment();
        for (auto& [k, v] : env) merged[k] = v;
        std::vector<std::string> argv{hostPath(), libraryPath()};
        argv.insert(argv.end(), entry.args.begin(), entry.args.end());
        return std::make_unique<Child>(argv, withoutLeakCheck(merged));
    }
    return runHelper(root, entry.args, env);
}

// Without the framework (or with a required function missing) the only line is the log line.
class NoFramework : public ::testing::TestWithParam<std::tuple<Entry, const char*>> {};

// The single line must be the log line, so no hello may come before it, and the status is 1 in
// every mode, including stream, whose normal end is 0.
TEST_P(NoFramework, WritesOnlyTheLogLineAndExitsOne) {
    const auto& [entry, variant] = GetParam();
    SystemRoot root(variant);
    auto child = start(root, entry);
    EXPECT_EQ(child->wait(5000ms), 1);
    auto lines = child->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value, kLogLine);
}

const Entry kAllEntries[] = {
    {"program_stream", false, {}, nullptr},
    {"program_once", false, {"--once"}, nullptr},
    {"program_list", false, {"--list"}, nullptr},
    {"library_stream", true, {}, nullptr},
    {"library_once", true, {}, "once"},
    {"library_list", true, {}, "list"},
};

// Six entries times three broken frameworks give 18 tests.
INSTANTIATE_TEST_SUITE_P(Modes, NoFramework,
                         ::testing::Combine(::testing::ValuesIn(kAllEntries),
                                            ::testing::Values("", "notALibrary", "MediaRemoteStandinNoSend")),
                         [](const auto& p) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores, so the empty variant needs a word of its own.
                             std::string variant = std::get<1>(p.param);
                             return std::string(std::get<0>(p.param).name) +
                                    (variant.empty() ? "_noFramework" : variant == "notALibrary" ? "_notALibrary" : "_missingSymbol");
                         });

// Child is built directly because runHelper takes a SystemRoot. The expected log line holds only
// where the machine itself has no usable MediaRemote.
TEST(NoFrameworkOnThisMachine, WithoutSystemRootTheRealPathIsUsed) {
    SystemRoot root("");
    Child child({programPath()}, {{"MACOS_SYSTEM_ROOT", "\x01unset"}});
    EXPECT_EQ(child.wait(5000ms), 1);
    auto lines = child.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value, kLogLine);
}

// Which mode an entry selects, told apart by behaviour: list never registers for
// notifications and ends after 2.0 s; once registers and ends after 2.5 s with an idle line
// when nothing plays; stream keeps running until its input ends.
enum class Expect { stream, once, list };

class ModeSelection : public ::testing::TestWithParam<std::tuple<Entry, Expect>> {};

TEST_P(ModeSelection, SelectsTheMode) {
    const auto& [entry, expected] = GetParam();
    SystemRoot root;
    // With nothing playing, the modes differ in what they write: once adds an idle line at its
    // end, while list and stream stay at hello.
    root.writeScenario({{"info", nullptr}});
    auto child = start(root, entry);
    ASSERT_TRUE(child->waitForType("hello", 3000ms));
    if (expected == Expect::stream) {
        // Longer than both timed modes last (2.0 s and 2.5 s), so a run that wrongly chose once
        // would have written its idle line by now.
        std::this_thread::sleep_for(3200ms);
        ASSERT_EQ(child->types(), std::vector<std::string>{"hello"});
        child->closeStdin();
        EXPECT_EQ(child->wait(3000ms), 0);
        EXPECT_EQ(root.records("register").size(), 1u);
        return;
    }
    EXPECT_EQ(child->wait(6000ms), 0);
    // Lower bounds from the start; upper bounds from the hello line, so that a slow start-up
    // (a loaded machine, a sanitizer runtime) does not count against the run's own timer.
    double took = secondsSince(*child);
    // Taken after the child has ended, from the arrival time of its first line, which is hello.
    double afterHello = std::chrono::duration<double>(Clock::now() - child->lines().front().at).count();
    if (expected == Expect::list) {
        EXPECT_EQ(child->types(), std::vector<std::string>{"hello"});
        // The lower bound leaves 0.1 s of slack below the 2.0 s timer; once mode gets the same
        // below 2.5 s.
        EXPECT_GE(took, 1.9);
        EXPECT_LT(afterHello, 3.5);
        EXPECT_TRUE(root.records("register").empty());
        // List mode skips registration but still has to ask for the current state.
        EXPECT_FALSE(root.records("getInfo").empty());
    } else {
        EXPECT_EQ(child->types(), (std::vector<std::string>{"hello", "idle"}));
        EXPECT_GE(took, 2.4);
        EXPECT_LT(afterHello, 4.0);
        EXPECT_EQ(root.records("register").size(), 1u);
    }
}

// The cases fix the selection rules: --list wins over --once in either order, unknown arguments
// are skipped, and matching is exact, so another case or a trailing blank falls back to stream.
// The program ignores the variable and the library ignores arguments.
INSTANTIATE_TEST_SUITE_P(
    Entries, ModeSelection,
    ::testing::Values(std::make_tuple(Entry{"noArguments", false, {}, nullptr}, Expect::stream),
                      std::make_tuple(Entry{"once", false, {"--once"}, nullptr}, Expect::once),
                      std::make_tuple(Entry{"list", false, {"--list"}, nullptr}, Expect::list),
                      std::make_tuple(Entry{"onceThenList", false, {"--once", "x", "--list"}, nullptr}, Expect::list),
                      std::make_tuple(Entry{"listThenOnce", false, {"--list", "--once"}, nullptr}, Expect::list),
                      std::make_tuple(Entry{"capitalOnce", false, {"--ONCE"}, nullptr}, Expect::stream),
                      std::make_tuple(Entry{"programIgnoresVariable", false, {}, "list"}, Expect::stream),
                      std::make_tuple(Entry{"libraryList", true, {}, "list"}, Expect::list),
                      std::make_tuple(Entry{"libraryOnce", true, {}, "once"}, Expect::once),
                      std::make_tuple(Entry{"libraryCapitalList", true, {}, "List"}, Expect::stream),
                      std::make_tuple(Entry{"libraryTrailingBlank", true, {}, "list "}, Expect::stream),
                      std::make_tuple(Entry{"libraryUnset", true, {}, nullptr}, Expect::stream),
                      std::make_tuple(Entry{"libraryIgnoresArguments", true, {"--list"}, nullptr}, Expect::stream)),
    [](const auto& p) { return std::string(std::get<0>(p.param).name); });

// List mode makes the run end by itself, so status 0 and the usual three lines show that the other
// entry did the full work.
TEST(LibraryExports, SecondEntryRunsTheSameHelper) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = runHost(root, {{"VNP_HOST_ENTRY", "vnpRun"}, {"VELDRA_NOWPLAYING_MODE", "list"}});
    EXPECT_EQ(child->wait(5000ms), 0);
    EXPECT_EQ(child->types(), (std::vector<std::string>{"hello", "sessions", "state"}));
}

// The signal has to land before the 2.5 s timer ends the run with 0. Killed by SIGTERM (15), the
// child reports 128 + 15 = 143, whereas stream mode turns the same signal into status 0.
TEST(OnceMode, SignalsKeepTheirSystemDefaults) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = runHelper(root, {"--once"});
    ASSERT_TRUE(child->waitForType("state", 2000ms));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(3000ms), 128 + SIGTERM);
}

TEST(Hello, IsTheFirstLineWithProtocolBackendAndVersion) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = runHelper(root, {"--list"});
    EXPECT_EQ(child->wait(5000ms), 0);
    auto lines = child->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].value, (json{{"type", "hello"}, {"protocol", 1}, {"backend", "macos-mediaremote"}, {"version", "0.1.0"}}));
    // This works as a check for compact output because none of the hello values contains a space.
    EXPECT_EQ(lines[0].text.find(' '), std::string::npos) << "lines are compact";
    // The JSON comparison above treats 1 and 1.0 as equal, so the integer type needs its own
    // check.
    EXPECT_TRUE(lines[0].value["protocol"].is_number_integer());
}

TEST(ListMode, ReportsTheStateOnceAndEnds) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = runHelper(root, {"--list"});
    EXPECT_EQ(child->wait(5000ms), 0);
    EXPECT_EQ(child->types(), (std::vector<std::string>{"hello", "sessions", "state"}));
}

TEST(OnceMode, StateThenDisappearingWritesTwoIdleLines) {
    SystemRoot root;
    json scenario = playingScenario();
    // At 500 ms, well inside the 2.5 s run, the track vanishes and the notification makes the
    // helper notice. That gives the first idle line; the second is the one once mode writes when
    // it ends with nothing playing.
    scenario["events"] = json::array({{{"at", 500}, {"info", nullptr}, {"post", {"kMRMediaRemoteNowPlayingInfoDidChangeNotification"}}}});
    root.writeScenario(scenario);
    auto child = runHelper(root, {"--once"});
    EXPECT_EQ(child->wait(5000ms), 0);
    EXPECT_EQ(child->types(), (std::vector<std::string>{"hello", "sessions", "state", "idle", "idle"}));
}

TEST(OnceMode, StateHeldAtTheEndWritesNoIdleLine) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = runHelper(root, {"--once"});
    EXPECT_EQ(child->wait(5000ms), 0);
    EXPECT_EQ(child->types(), (std::vector<std::string>{"hello", "sessions", "state"}));
}

// Any value that is not one of the three signals, in practice 0, stands for closing the input.
std::string endName(int how) {
    switch (how) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "endOfInput";
    }
}

// Stream mode ends with status 0 on each of the three signals and at the end of input.
class StreamEnd : public ::testing::TestWithParam<std::tuple<bool, int>> {};

// Waiting for the state line first makes sure the stream is running before it is told to end. The
// library host gets no mode variable and so runs in stream mode too.
TEST_P(StreamEnd, EndsWithStatusZero) {
    const auto& [viaLibrary, how] = GetParam();
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = viaLibrary ? runHost(root) : runHelper(root, {});
    ASSERT_TRUE(child->waitForType("state", 3000ms));
    if (how == 0)
        child->closeStdin();
    else
        child->signal(how);
    EXPECT_EQ(child->wait(3000ms), 0);
}

// Two ways to launch times four ways to end give eight tests.
INSTANTIATE_TEST_SUITE_P(Ends, StreamEnd,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0, SIGTERM, SIGINT, SIGHUP)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) ? "library_" : "program_") +
                                    endName(std::get<1>(p.param));
                         });

// Signals that arrive while the helper is already shutting down must not fall back to their
// default action, which would show as 130 for SIGINT or 129 for SIGHUP.
TEST(StreamMode, RepeatedSignalsStillEndWithStatusZero) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto child = runHelper(root, {});
    ASSERT_TRUE(child->waitForType("state", 3000ms));
    child->signal(SIGTERM);
    child->signal(SIGINT);
    child->signal(SIGHUP);
    EXPECT_EQ(child->wait(3000ms), 0);
}

// Reads the thread names from Linux procfs. The process must still be there, since the directory
// iterator throws when the path is missing. Each comm file ends with a newline, which is stripped
// so that names compare exactly.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
        std::string name = readFile(entry.path().string() + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

// The list run lasts only about 2.0 s, so its threads are read as soon as both children have shown
// a line. The long timeouts only matter on a slow machine.
TEST(StreamMode, ReadsStandardInputOnItsOwnNamedThread) {
    SystemRoot root;
    root.writeScenario(playingScenario());
    auto stream = runHelper(root, {});
    auto list = runHelper(root, {"--list"});
    ASSERT_TRUE(stream->waitForType("state", 60000ms));
    ASSERT_TRUE(list->waitForType("hello", 60000ms));
    auto streamThreads = threadNames(stream->pid());
    auto listThreads = threadNames(list->pid());
    EXPECT_EQ(std::count(streamThreads.begin(), streamThreads.end(), "veldra-stdin"), 1);
    EXPECT_EQ(std::count(listThreads.begin(), listThreads.end(), "veldra-stdin"), 0);
    stream->closeStdin();
    EXPECT_EQ(stream->wait(60000ms), 0);
    EXPECT_EQ(list->wait(60000ms), 0);
}

// The scenario has no events and so posts no notification; a second getInfo call must therefore
// come from the helper's own resync.
TEST(StreamMode, NothingPlayingWritesOnlyHello) {
    SystemRoot root;
    root.writeScenario({{"info", nullptr}, {"playing", false}});
    auto child = runHelper(root, {});
    std::this_thread::sleep_for(2500ms);  // start-up read plus one resync
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(3000ms), 0);
    EXPECT_EQ(child->types(), std::vector<std::string>{"hello"});
    EXPECT_GE(root.records("getInfo").size(), 2u) << "the resync reads again";
}

TEST(StreamMode, ClosedStandardOutputDoesNotEndTheHelper) {
    SystemRoot root;
    json scenario = playingScenario();
    // Keep lines coming after the reader has gone: a new title every 300 ms.
    scenario["events"] = json::array();
    // The titles change from 300 ms to 2400 ms, so the helper still has lines to write during the
    // 3 s pause after its output is closed.
    for (int i = 1; i <= 8; ++i)
        scenario["events"].push_back({{"at", 300 * i}, {"info", makeInfo("Song " + std::to_string(i))},
                                      {"post", {"kMRMediaRemoteNowPlayingInfoDidChangeNotification"}}});
    root.writeScenario(scenario);
    auto child = runHelper(root, {});
    ASSERT_TRUE(child->waitForType("state", 3000ms));
    child->closeStdout();
    std::this_thread::sleep_for(3000ms);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running. If it had ended, this call
    // would reap it, and the assertion stops the test before wait() is reached.
    ASSERT_EQ(waitpid(child->pid(), &status, WNOHANG), 0) << "the helper ended after its output closed";
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
}

TEST(LibraryExports, OnlyTheTwoEntriesAreVisible) {
    // Lists the symbols the library defines in its dynamic table, which are the ones dlsym can
    // find.
    std::string command = "nm -D --defined-only '" + libraryPath() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // The name is the last field of an nm line. Without a space, rfind gives npos, and adding
        // 1 wraps to 0, which keeps the whole line.
        symbols.push_back(line.substr(line.rfind(' ') + 1));
    }
    // A failing nm is reported here instead of showing up as a wrong symbol list.
    ASSERT_EQ(pclose(pipe), 0);
    // Sorting makes the comparison independent of nm's order; 'R' sorts before '_', so vnpRun
    // comes first.
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, (std::vector<std::string>{"vnpRun", "vnp_run"}));
}

}  // namespace
}  // namespace vnp_test
