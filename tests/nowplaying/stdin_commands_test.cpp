// Commands and seeks through standard input, end to end.
#include <gtest/gtest.h>

#include "harness.h"

namespace vnp_test {
namespace {

using namespace std::chrono_literals;

// Drives a running helper through standard input and checks both what it writes back and which
// calls it makes to the simulated system. Session starts the helper on a scenario and returns once
// the first state is out; a test then writes command lines, pauses so that they take effect, ends
// the run and reads the records of "send", "setElapsed" and "getInfo". The default scenario plays
// a song 10 seconds in, stamped now, with a length of 200 seconds. Tests that expect no first
// state, or that don't wait for one, start the helper themselves.
json scenario(double duration = 200) {
    return {{"info", makeInfo("Song", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", {{"$double", 10.0}}},
                                       {"kMRMediaRemoteNowPlayingInfoTimestamp", {{"$dateAgo", 0}}},
                                       {"kMRMediaRemoteNowPlayingInfoDuration", duration}})},
            {"playing", true}};
}

// The root is declared before the child, so the child is destroyed first while the root still
// exists.
struct Session {
    SystemRoot root;
    std::unique_ptr<Child> child;
    explicit Session(json s = scenario()) {
        root.writeScenario(s);
        child = runHelper(root, {});
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and can't be
        // used in a constructor.
        EXPECT_TRUE(child->waitForType("state", 60000ms));
    }
    // Needs the three starting lines to be there, which holds once the constructor has seen the
    // first state.
    std::vector<std::string> typesAfterStart() {
        auto t = child->types();
        return std::vector<std::string>(t.begin() + 3, t.end());  // hello, sessions, state
    }
    // Closing the input is what tells the helper to finish; the result is its exit code.
    int end() {
        child->closeStdin();
        return child->wait(60000ms);
    }
};

TEST(Commands, TransportsSendTheirNumbersAndReadAgain) {
    Session s;
    size_t readsBefore = s.root.records("getInfo").size();
    s.child->writeStdin("{\"cmd\":\"play\"}\n{\"cmd\":\"pause\"}\n{\"cmd\":\"toggle\"}\n"
                        "{\"cmd\":\"next\"}\n{\"cmd\":\"previous\"}\n");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.end(), 0);
    std::vector<int> numbers;
    for (const auto& r : s.root.records("send")) {
        numbers.push_back(r["command"]);
        EXPECT_EQ(r["options"], nullptr);
    }
    // The numbers stand in the order of the lines written, so this checks the order of sending
    // too.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 4, 5}));
    // One read per command at the least; other causes may add reads, so the count isn't exact.
    EXPECT_GE(s.root.records("getInfo").size(), readsBefore + 5);
}

TEST(Commands, NextShowsTheNewTrack) {
    json sc = scenario();
    // Sending command 4, which is "next", swaps the scenario's info for the new song.
    sc["commands"] = {{"4", {{"info", makeInfo("Next Song")}}}};
    Session s(sc);
    // Blanks around the object and a carriage return before the line feed must not spoil the
    // command.
    s.child->writeStdin("  {\"cmd\":\"next\"}  \r\n");
    // The type is tested first, so that "track" is looked up only in state lines, which have it.
    auto index = s.child->waitFor([](const Line& l) { return l.value.value("type", "") == "state" && l.value["track"]["title"] == "Next Song"; },
                                  2000ms);
    EXPECT_TRUE(index);
    EXPECT_EQ(s.end(), 0);
}

TEST(Commands, InvalidLinesAreDroppedSilently) {
    using namespace std::string_literals;
    Session s;
    // The final line is valid despite its unknown key and must be the one command sent, which also
    // shows that reading goes on after bad lines. The s suffix keeps the zero bytes in the string;
    // a line with one must be dropped whole, not cut there and run as "next". The position
    // "12.5\n" fails for its line feed, and "PLAY" because case counts.
    s.child->writeStdin("\n   \nnot json\n[\"cmd\",\"play\"]\n\"play\"\n{\"command\":\"play\"}\n{\"cmd\":\"PLAY\"}\n"
                        "{\"cmd\":5}\n{\"cmd\":\"seek\",\"position\":null}\n{\"cmd\":\"seek\",\"position\":\"\"}\n"
                        "{\"cmd\":\"seek\"}\n{\"cmd\":\"seek\",\"position\":\"infinity\"}\n{\"cmd\":\"seek\",\"position\":\"12.5\\n\"}\n"
                        "{\"cmd\":\"selectSource\"}\n{\"cmd\":\"selectSource\",\"id\":3}\n\xff\xfe{\n"
                        "{\"cmd\":\"next\"}\0garbage\n{\"cmd\":\"next\"} \0[\n"
                        "{\"cmd\":\"play\",\"x\":[1,2]}\n"s);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.end(), 0);
    EXPECT_TRUE(s.typesAfterStart().empty());
    auto sends = s.root.records("send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["command"], 0);
    EXPECT_TRUE(s.root.records("setElapsed").empty());
}

TEST(Commands, AnOverlongLineIsDroppedAndReadingGoesOn) {
    Session s;
    // The padding is 3 * 1048576 = 3145728 characters inside otherwise valid JSON, so length is
    // the sole reason to drop it.
    std::string huge = "{\"cmd\":\"play\",\"pad\":\"" + std::string(3u << 20, 'x') + "\"}\n";
    std::thread writer([&] { s.child->writeStdin(huge + "{\"cmd\":\"next\"}\n"); });
    writer.join();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.end(), 0);
    auto sends = s.root.records("send");
    ASSERT_EQ(sends.size(), 1u);
    // 4 is "next", the line after the long one; a 0 would mean that the long "play" got through.
    EXPECT_EQ(sends[0]["command"], 4);
}

TEST(Commands, SelectSourceAndRefreshOnlyReadAgain) {
    Session s;
    size_t readsBefore = s.root.records("getInfo").size();
    s.child->writeStdin("{\"cmd\":\"selectSource\",\"id\":null}\n{\"cmd\":\"selectSource\",\"id\":\"  \"}\n"
                        "{\"cmd\":\"selectSource\",\"id\":\"com.x\"}\n{\"cmd\":\"refresh\"}\n");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.end(), 0);
    // Four lines, four reads. The count can be exact because the pause ends before the periodic
    // resync at two seconds.
    EXPECT_EQ(s.root.records("getInfo").size(), readsBefore + 4);
    EXPECT_TRUE(s.root.records("send").empty());
    EXPECT_TRUE(s.typesAfterStart().empty());
}

TEST(Seek, WritesTheAnchoredStateAtOnce) {
    Session s;
    // Index 2 is the first state, after hello and sessions.
    json before = s.child->lines()[2].value;
    double sent = wallMillis();
    s.child->writeStdin("{\"cmd\":\"seek\",\"position\":\" 42 \"}\n");
    // The last argument is the index to search from; 3 skips the starting lines, whose state would
    // match at once.
    auto index = s.child->waitForType("state", 60000ms, 3);
    ASSERT_TRUE(index);
    auto line = s.child->lines()[*index];
    EXPECT_LT(line.wallMs - sent, 1000.0);
    EXPECT_EQ(line.value["playback"]["position"], 42.0);
    EXPECT_EQ(line.value["playback"]["status"], before["playback"]["status"]);
    EXPECT_EQ(line.value["playback"]["rate"], before["playback"]["rate"]);
    EXPECT_NEAR(line.value["playback"]["sampledAt"].get<double>(), sent, 1000);
    // Leaves time for the read that follows the seek, so that a second state line would show up
    // below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.end(), 0);
    auto seeks = s.root.records("setElapsed");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0]["position"], 42.0);
    std::string all;
    for (const auto& l : s.child->lines())
        all += l.text + "\n";
    EXPECT_EQ(s.typesAfterStart(), std::vector<std::string>{"state"}) << "the refresh after the seek agrees and is quiet\n" << all;
}

// Position 500 in a track of 100 seconds stays 500. The clamp to the duration that applies to
// positions read from the system isn't applied to the anchor of a seek.
TEST(Seek, PastTheEndAnchorsAtTheTargetAsGiven) {
    Session s(scenario(100));
    s.child->writeStdin("{\"cmd\":\"seek\",\"position\":500}\n");
    auto index = s.child->waitForType("state", 2000ms, 3);
    ASSERT_TRUE(index);
    EXPECT_EQ(s.child->lines()[*index].value["playback"]["position"], 500.0);
    EXPECT_EQ(s.end(), 0);
}

TEST(Seek, RefusedTargetsSendNothingAndWriteNothing) {
    Session s;
    size_t readsBefore = s.root.records("getInfo").size();
    s.child->writeStdin("{\"cmd\":\"seek\",\"position\":-3}\n{\"cmd\":\"seek\",\"position\":-0.001}\n");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.end(), 0);
    EXPECT_TRUE(s.root.records("setElapsed").empty());
    // A refused target doesn't cause a read either, unlike the commands that are carried out.
    EXPECT_EQ(s.root.records("getInfo").size(), readsBefore);
    EXPECT_TRUE(s.typesAfterStart().empty());
}

// Zero is the lowest target accepted; -0.001 in the test above is already refused.
TEST(Seek, ZeroIsAccepted) {
    Session s;
    s.child->writeStdin("{\"cmd\":\"seek\",\"position\":0}\n");
    auto index = s.child->waitForType("state", 2000ms, 3);
    ASSERT_TRUE(index);
    EXPECT_EQ(s.child->lines()[*index].value["playback"]["position"], 0.0);
    EXPECT_EQ(s.end(), 0);
}

// Session can't be used, since it waits for a state that doesn't come here. The seek is still
// passed on to the system, but without a track there is no state to anchor.
TEST(Seek, WithNothingHeldSeeksButWritesNothing) {
    SystemRoot root;
    root.writeScenario({{"info", nullptr}});
    auto child = runHelper(root, {});
    ASSERT_TRUE(child->waitForType("hello", 2000ms));
    child->writeStdin("{\"cmd\":\"seek\",\"position\":5}\n");
    std::this_thread::sleep_for(400ms);
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
    EXPECT_EQ(child->types(), std::vector<std::string>{"hello"});
    EXPECT_EQ(root.records("setElapsed").size(), 1u);
}

// The input ends right after the commands, with no wait for a first state, so the helper must work
// off what it has read before it exits.
TEST(EndOfInput, CommandsBeforeTheEndAreCarriedOut) {
    SystemRoot root;
    root.writeScenario(scenario());
    auto child = runHelper(root, {});
    child->writeStdin("{\"cmd\":\"next\"}\n{\"cmd\":\"seek\",\"position\":3}");  // last line without a line feed
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
    EXPECT_EQ(root.records("send").size(), 1u);
    EXPECT_EQ(root.records("setElapsed").size(), 1u);
}

}  // namespace
}  // namespace vnp_test
