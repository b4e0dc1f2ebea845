// Change detection end to end: which lines each kind of report writes, sessions on a change
// of source, artwork once per picture and again after an idle line.
#include <gtest/gtest.h>

#include "harness.h"

namespace vnp_test {
namespace {

using namespace std::chrono_literals;

// The notification name that event() puts under "post" in each scenario event.
constexpr const char* kInfoChanged = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";

// Takes changes by value and adds the two keys to its own copy. A caller may pass {} for a report
// that changes nothing: it arrives as a null value, which becomes an object at the first key
// assignment.
json event(int at, json changes) {
    changes["at"] = at;
    changes["post"] = {kInfoChanged};
    return changes;
}

// Runs stream mode over the scenario's events, ending `ms` after start, and returns the lines
// after hello. Resyncs of an unchanged state are quiet, so they do not show.
std::vector<Line> run(const SystemRoot& root, std::chrono::milliseconds ms = 1500ms) {
    // The order of the steps matters. Closing standard input is what makes the helper end, and
    // wait() returns only once it has exited and the reader has caught up, so lines() then sees
    // the whole output.
    auto child = runHelper(root, {});
    std::this_thread::sleep_for(ms);
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
    auto lines = child->lines();
    EXPECT_FALSE(lines.empty());
    // Erasing begin() of an empty vector is undefined, and the expectation above does not stop the
    // test.
    if (!lines.empty())
        lines.erase(lines.begin());
    return lines;
}

// value() throws on anything but a JSON object, so a line that is not an object fails the test
// here instead of showing up as "?".
std::vector<std::string> types(const std::vector<Line>& lines) {
    std::vector<std::string> result;
    for (const auto& l : lines)
        result.push_back(l.value.value("type", "?"));
    return result;
}

// Builds the info of an item at position 10 unless extra brings its own elapsed time, as the
// positionJump row does with 100.
json playing(const std::string& title, json extra = json::object()) {
    if (!extra.contains("kMRMediaRemoteNowPlayingInfoElapsedTime"))
        extra["kMRMediaRemoteNowPlayingInfoElapsedTime"] = {{"$double", 10.0}};
    // Set on every call, so a timestamp passed in extra is overwritten.
    extra["kMRMediaRemoteNowPlayingInfoTimestamp"] = {{"$dateAgo", 0}};
    return makeInfo(title, extra);
}

json client(const std::string& id) { return {{"$object", {{"bundleIdentifier", id}}}}; }

TEST(ChangeDetection, QuietReportsWriteNothing) {
    SystemRoot root;
    json scenario = {{"info", playing("Song")}, {"playing", true}, {"client", client("com.a")}};
    // Three reports after the first: two carry no change at all, and the third names the same
    // client again, so none of them may write a line.
    scenario["events"] = json::array({event(200, {}), event(500, {}), event(800, {{"client", client("com.a")}})});
    root.writeScenario(scenario);
    auto lines = run(root);
    EXPECT_EQ(types(lines), (std::vector<std::string>{"sessions", "state"}));
    // One read at the start and one for each of the three events make four. Without this check the
    // test would also pass if the notifications never reached the helper.
    EXPECT_GE(root.records("getInfo").size(), 4u) << "every notification was read";
}

TEST(ChangeDetection, ResyncOfAnUnchangedPlayingItemIsQuiet) {
    SystemRoot root;
    root.writeScenario({{"info", playing("Song")}, {"playing", true}});
    auto lines = run(root, 4500ms);  // two resyncs
    EXPECT_EQ(types(lines), (std::vector<std::string>{"sessions", "state"}));
}

TEST(ChangeDetection, TableOfChanges) {
    struct Row {
        const char* name;
        json changes;
        std::vector<std::string> lines;  // written for the second report
    };
    // Each row is one change applied to the same starting point: "Song" playing from com.a. Only
    // the rows that touch the client expect a sessions line, and it comes before the state line.
    // nameOnlyChanges keeps the bundle identifier, so it shows that a new display name alone is
    // enough for that.
    const Row rows[] = {
        {"positionJump", {{"info", playing("Song", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", 100}})}}, {"state"}},
        {"rateChange", {{"info", playing("Song", {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 2}})}}, {"state"}},
        {"paused", {{"playing", false}}, {"state"}},
        {"newItemSameApp", {{"info", playing("Other Song")}}, {"state"}},
        {"newSource", {{"client", client("com.b")}}, {"sessions", "state"}},
        {"nameOnlyChanges", {{"client", {{"$object", {{"bundleIdentifier", "com.a"}, {"displayName", "A!"}}}}}}, {"sessions", "state"}},
        {"albumAppears", {{"info", playing("Song", {{"kMRMediaRemoteNowPlayingInfoAlbum", "Album"}})}}, {"state"}},
        {"disappears", {{"info", nullptr}}, {"idle"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh root for each row keeps one row's scenario and record files from reaching the
        // next.
        SystemRoot root;
        json scenario = {{"info", playing("Song")}, {"playing", true}, {"client", client("com.a")}};
        scenario["events"] = json::array({event(300, row.changes)});
        root.writeScenario(scenario);
        auto lines = run(root, 1300ms);
        // The starting report writes sessions and state, and the row's lines follow. For newSource
        // the whole list is sessions, state, sessions, state.
        std::vector<std::string> expected{"sessions", "state"};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(types(lines), expected);
    }
}

TEST(ChangeDetection, IdleOnceThenNothingUntilPlaybackReturns) {
    SystemRoot root;
    json scenario = {{"info", playing("Song")}, {"playing", true}};
    // The event at 450 ms arrives while nothing is playing and must not repeat the idle line. At
    // 700 ms the same song returns, and sessions is written again although the source is the one
    // from before.
    scenario["events"] = json::array({event(200, {{"info", nullptr}}), event(450, {}), event(700, {{"info", playing("Song")}})});
    root.writeScenario(scenario);
    auto lines = run(root, 1700ms);
    EXPECT_EQ(types(lines), (std::vector<std::string>{"sessions", "state", "idle", "sessions", "state"}));
}

// The bytes travel as base64 because a JSON string cannot hold arbitrary binary data.
json withArtwork(const std::string& title, const std::string& bytes) {
    return playing(title, {{"kMRMediaRemoteNowPlayingInfoArtworkData", {{"$bytes", base64(bytes)}}}});
}

TEST(Artwork, SentOncePerPictureAndAgainAfterIdle) {
    SystemRoot root;
    const std::string a = makePng(4, 4, 0xff0000ffu);
    // The length matters: SameLengthReplacementIsQuiet below expects a picture of equal length
    // under the same item to go unnoticed.
    const std::string b = makePng(4, 4, 0x00ff00ffu) + "pad";  // another length
    json scenario = {{"info", withArtwork("Song", a)}, {"playing", true}};
    scenario["events"] = json::array({
        event(200, {{"info", withArtwork("Song", b)}}),        // new picture: artwork + state
        event(400, {{"info", withArtwork("Song", a)}}),        // back to A: artwork again (only the last is remembered)
        event(600, {{"info", nullptr}}),                       // idle
        event(800, {{"info", withArtwork("Song", a)}}),        // A after idle: sent again
    });
    root.writeScenario(scenario);
    auto lines = run(root, 1800ms);
    // By report: sessions, artwork, state at the start; artwork, state at 200 ms; artwork, state
    // at 400 ms; idle at 600 ms; then sessions, artwork, state at 800 ms, which makes eleven
    // lines.
    EXPECT_EQ(types(lines), (std::vector<std::string>{"sessions", "artwork", "state", "artwork", "state", "artwork", "state",
                                                      "idle", "sessions", "artwork", "state"}));
    std::vector<std::string> hashes;
    for (const auto& l : lines)
        if (l.value["type"] == "artwork")
            hashes.push_back(l.value["hash"]);
    // The digests tell which picture each artwork line carried: a, b, a again, and a once more
    // after idle.
    EXPECT_EQ(hashes, (std::vector<std::string>{sha1Hex(a), sha1Hex(b), sha1Hex(a), sha1Hex(a)}));
}

TEST(Artwork, SameTrackWithoutBytesKeepsTheEarlierPicture) {
    SystemRoot root;
    const std::string a = makePng(4, 4);
    json scenario = {{"info", withArtwork("Song", a)}, {"playing", true}};
    scenario["events"] = json::array({
        // Same item, no bytes, a rate change to force a state line: the picture is carried.
        event(200, {{"info", playing("Song", {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 2}})}}),
        // Another item without bytes: no artwork.
        event(500, {{"info", playing("Next Song")}}),
    });
    root.writeScenario(scenario);
    auto lines = run(root, 1500ms);
    ASSERT_EQ(types(lines), (std::vector<std::string>{"sessions", "artwork", "state", "state", "state"}));
    // The state still refers to the picture by its digest, though no second artwork line was
    // written for it.
    EXPECT_EQ(lines[3].value["artwork"], (json{{"hash", sha1Hex(a)}, {"mime", "image/png"}}));
    EXPECT_EQ(lines[4].value["artwork"], nullptr);
}

TEST(Artwork, SameLengthReplacementIsQuiet) {
    SystemRoot root;
    const std::string a = makePng(4, 4, 0xff0000ffu);
    std::string b = a;
    // XOR with a nonzero mask is certain to change the byte, so the two digests differ while the
    // length stays equal.
    b[b.size() - 20] ^= 0x55;  // same length, other bytes
    json scenario = {{"info", withArtwork("Song", a)}, {"playing", true}};
    scenario["events"] = json::array({event(200, {{"info", withArtwork("Song", b)}})});
    root.writeScenario(scenario);
    EXPECT_EQ(types(run(root, 1000ms)), (std::vector<std::string>{"sessions", "artwork", "state"}));
}

TEST(Sessions, IconAppearingLaterWritesSessionsAndState) {
    SystemRoot root;
    json scenario = {{"info", playing("Song")}, {"playing", true}, {"client", client("com.example.late")}};
    // This report changes nothing by itself; the two extra lines expected below come from the icon
    // that has turned up by then.
    scenario["events"] = json::array({event(500, {})});
    root.writeScenario(scenario);
    // run() cannot be used here, since the application has to be added while the helper is
    // running.
    auto child = runHelper(root, {});
    // Waiting for the first state line makes sure that the first report was written without the
    // icon.
    ASSERT_TRUE(child->waitForType("state", 2000ms));
    root.addApplication("Late", "com.example.late", 8, 8);  // installed after the first report
    std::this_thread::sleep_for(1500ms);
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
    auto lines = child->lines();
    std::vector<std::string> got;
    // Starts at 1 to skip hello. Unlike in the tests that use run(), hello is still in lines, so
    // the two sessions lines stand at 1 and 3 and the last state at 4.
    for (size_t i = 1; i < lines.size(); ++i)
        got.push_back(lines[i].value["type"]);
    ASSERT_EQ(got, (std::vector<std::string>{"sessions", "state", "sessions", "state"}));
    EXPECT_EQ(lines[1].value["items"][0]["icon"], nullptr);
    EXPECT_TRUE(lines[3].value["items"][0]["icon"].is_string());
    // The state line must carry the same icon as the sessions line before it.
    EXPECT_EQ(lines[4].value["source"]["icon"], lines[3].value["items"][0]["icon"]);
}

}  // namespace
}  // namespace vnp_test
