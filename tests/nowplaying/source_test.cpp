// The MediaRemote source end to end: debounce, the queries and their time-out, composing the
// state (extrapolation, clamping, identity, artwork), naming the source and its icon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>

#include <filesystem>

#include "harness.h"

// Runs the helper as a child process against a simulated system root, then checks the JSON lines
// it writes and the calls recorded while it ran. A test writes its scenario into a SystemRoot
// first, because the helper is started against that root, then collects the output and picks lines
// by their type. The scenario sets what the queries answer, how late they answer and when
// notifications are posted. Timing tests measure from recorded times or from the child's start,
// with bounds that leave room for a slow machine. The last test spawns a process of its own and
// hands it environ.
extern char** environ;

namespace vnp_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInfoChanged = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
constexpr const char* kPlayingChanged = "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";
constexpr const char* kAppChanged = "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";

// Runs stream mode until the first state line (or `wait` without one), then ends the run.
std::vector<Line> firstLines(const SystemRoot& root, std::chrono::milliseconds wait = 3000ms,
                             const std::string& type = "state") {
    auto child = runHelper(root, {});
    // The result is ignored on purpose: when no such line comes, the wait runs out and the run is
    // still ended in order.
    child->waitForType(type, wait);
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
    // Taken after the exit, so lines written after the awaited one are included.
    return child->lines();
}

// Returns a copy, so callers may pass the temporary vector from firstLines and keep the result.
// The object check comes first because value() throws on JSON that is not an object.
std::optional<json> firstOfType(const std::vector<Line>& lines, const std::string& type) {
    for (const auto& l : lines)
        if (l.value.is_object() && l.value.value("type", "") == type)
            return l.value;
    return std::nullopt;
}

// The posts at 300, 350 and 400 ms span 100 ms and must merge into one read. Reads before the
// first post, such as the one at start, are left out of the count.
TEST(Debounce, ThreeNotificationsFiftyMillisecondsApartCauseOneRead) {
    SystemRoot root;
    root.writeScenario({{"info", makeInfo("Song")},
                        {"playing", true},
                        {"events", json::array({{{"at", 300}, {"post", {kInfoChanged}}},
                                                {{"at", 350}, {"post", {kPlayingChanged}}},
                                                {{"at", 400}, {"post", {kAppChanged}}}})}});
    auto child = runHelper(root, {});
    std::this_thread::sleep_for(1200ms);  // well before the first resync at 2.0 s
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
    auto posts = root.records("post");
    ASSERT_EQ(posts.size(), 3u);
    double lastPost = posts.back()["t"].get<double>();
    std::vector<double> readsAfter;
    for (const auto& r : root.records("getInfo"))
        if (r["t"].get<double>() > posts.front()["t"].get<double>())
            readsAfter.push_back(r["t"].get<double>() - lastPost);
    ASSERT_EQ(readsAfter.size(), 1u);
    // The delay counts from the last post, so a wait that ran from the first post would have to be
    // 100 ms longer to pass.
    EXPECT_GE(readsAfter[0], 145.0);
    EXPECT_LT(readsAfter[0], 1000.0);
}

// One row of the table below: what the system reports, and the playback values the helper must
// derive from it.
struct Compose {
    const char* name;
    json info;
    bool playing;
    const char* status;
    // Expected at the moment of sampling, so for a playing track it includes the time since the
    // timestamp.
    double position;
    double rate;
    json duration;  // expected "duration" value
};

class Composing : public ::testing::TestWithParam<Compose> {};

TEST_P(Composing, Position) {
    const Compose& c = GetParam();
    SystemRoot root;
    root.writeScenario({{"info", c.info}, {"playing", c.playing}});
    auto state = firstOfType(firstLines(root), "state");
    ASSERT_TRUE(state);
    const json& playback = (*state)["playback"];
    EXPECT_EQ(playback["status"], c.status);
    // The tolerance takes up the fraction of a second between dating the timestamp and sampling
    // the position, during which a playing track moves on.
    EXPECT_NEAR(playback["position"].get<double>(), c.position, 0.3);
    EXPECT_EQ(playback["rate"].get<double>(), c.rate);
    // The expected value is JSON so that a row can ask for null, which stands for a duration that
    // is missing or was rejected.
    EXPECT_EQ((*state)["track"]["duration"], c.duration);
    EXPECT_NEAR(playback["sampledAt"].get<double>(), wallMillis(), 5000);
    // Equal to its own rounding means that sampledAt is in whole milliseconds.
    EXPECT_EQ(playback["sampledAt"].get<double>(), std::round(playback["sampledAt"].get<double>()));
}

// Builds info for a position of `elapsed` seconds stamped `ago` seconds in the past; a negative
// `ago` puts the stamp in the future. The extra keys come in by value, so adding to them leaves a
// shared constant such as kDuration200 unchanged.
json timed(double elapsed, double ago, json extra = json::object()) {
    extra["kMRMediaRemoteNowPlayingInfoElapsedTime"] = {{"$double", elapsed}};
    extra["kMRMediaRemoteNowPlayingInfoTimestamp"] = {{"$dateAgo", ago}};
    return makeInfo("Song", extra);
}

const json kDuration200 = {{"kMRMediaRemoteNowPlayingInfoDuration", 200}};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const Compose& c, std::ostream* os) { *os << c.name; }

// Position is elapsed plus age times rate, cut at the duration: 30 + 10 * 1 = 40, but 35 when the
// track lasts 35 seconds, and 30 + 10 * 2 = 50 at rate 2. A stamp two hours old or in the future
// adds nothing. A positive rate means playing even when the flag says no, while the flag with rate
// 0 gives rate 1. Durations of 0, of 86400 or of non-numeric text become null and no longer clamp,
// so 500 stays 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, Composing,
    ::testing::Values(
        Compose{"playingExtrapolates", timed(30, 10, kDuration200), true, "playing", 40, 1, 200},
        Compose{"clampedToDuration", timed(30, 10, {{"kMRMediaRemoteNowPlayingInfoDuration", 35}}), true, "playing", 35, 1, 35},
        Compose{"timestampTwoHoursOld", timed(30, 7200), true, "playing", 30, 1, nullptr},
        Compose{"timestampInFuture", timed(30, -100), true, "playing", 30, 1, nullptr},
        Compose{"pausedNoRate", timed(30, 10), false, "paused", 30, 0, nullptr},
        Compose{"notPlayingRateTwo", timed(30, 10, {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 2}}), false, "playing", 50, 2, nullptr},
        Compose{"playingRateZero", timed(30, 10, {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", {{"$double", 0}}}}), true, "playing", 40, 1, nullptr},
        Compose{"notPlayingNegativeRate", timed(30, 10, {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", -1}}), false, "paused", 30, 0, nullptr},
        Compose{"negativeElapsed", makeInfo("Song", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", -5}}), true, "playing", 0, 1, nullptr},
        Compose{"durationZero", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", 500}, {"kMRMediaRemoteNowPlayingInfoDuration", 0}}), false, "paused", 500, 0, nullptr},
        Compose{"durationOneDay", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", 500}, {"kMRMediaRemoteNowPlayingInfoDuration", 86400}}), false, "paused", 500, 0, nullptr},
        Compose{"durationNotNumeric", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", 500}, {"kMRMediaRemoteNowPlayingInfoDuration", "long"}}), false, "paused", 500, 0, nullptr},
        Compose{"durationAsText", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoDuration", " 215.5"}}), false, "paused", 0, 0, 215.5},
        Compose{"timestampNotADate", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", 30}, {"kMRMediaRemoteNowPlayingInfoTimestamp", 5}}), true, "playing", 30, 1, nullptr},
        Compose{"elapsedAsInteger", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", {{"$int", 7}}}}), false, "paused", 7, 0, nullptr},
        Compose{"elapsedInfinite", makeInfo("S", {{"kMRMediaRemoteNowPlayingInfoElapsedTime", "inf"}}), false, "paused", 0, 0, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// Texts are trimmed; a blank album and an integer album artist both end as empty text, while a
// missing duration or artwork is null. As a plain TEST it registers under Composing, apart from
// the table's Cases/Composing, so the two kinds of fixture don't clash.
TEST(Composing, TrackTextsAndNullRules) {
    SystemRoot root;
    root.writeScenario({{"info", makeInfo("  Title  ", {{"kMRMediaRemoteNowPlayingInfoArtist", " A "},
                                                    {"kMRMediaRemoteNowPlayingInfoAlbum", "   "},
                                                    {"kMRMediaRemoteNowPlayingInfoAlbumArtist", {{"$int", 3}}}})},
                        {"playing", false}});
    auto state = firstOfType(firstLines(root), "state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["track"], (json{{"title", "Title"}, {"artist", "A"}, {"album", ""}, {"albumArtist", ""}, {"duration", nullptr}}));
    EXPECT_EQ((*state)["artwork"], nullptr);
    EXPECT_EQ((*state)["source"], (json{{"id", "unknown"}, {"name", "unknown"}, {"icon", nullptr}}));
    EXPECT_EQ((*state)["controls"], (json{{"play", true}, {"pause", true}, {"next", true}, {"previous", true}, {"seek", true}}));
    // The six are type, track, playback, artwork, source and controls.
    EXPECT_EQ(state->size(), 6u) << "no identity or artwork URL keys";
}

// Reports of nothing playing: no state line at all.
class NothingPlaying : public ::testing::TestWithParam<std::pair<const char*, json>> {};

// With --list the helper ends by itself, so standard input isn't closed here. The playing flag is
// true in each case to show that it can't make up for unusable info.
TEST_P(NothingPlaying, WritesOnlyHello) {
    SystemRoot root;
    root.writeScenario({{"info", GetParam().second}, {"playing", true}});
    auto child = runHelper(root, {"--list"});
    EXPECT_EQ(child->wait(5000ms), 0);
    EXPECT_EQ(child->types(), std::vector<std::string>{"hello"});
}

// The nonTextKey row does carry a title, yet one key that isn't text spoils the whole dictionary.
// The blank title includes an ideographic space, which has to count as whitespace too.
INSTANTIATE_TEST_SUITE_P(Infos, NothingPlaying,
                         ::testing::Values(std::make_pair("absent", json(nullptr)),
                                           std::make_pair("empty", json::object()),
                                           std::make_pair("notADictionary", json::array({"x"})),
                                           std::make_pair("nonTextKey", json{{"$entries", {{1, "x"}, {"kMRMediaRemoteNowPlayingInfoTitle", "T"}}}}),
                                           std::make_pair("noTitle", json{{"kMRMediaRemoteNowPlayingInfoArtist", "A"}}),
                                           std::make_pair("blankTitle", makeInfo(" \t\u3000 ")),
                                           std::make_pair("titleNotText", json{{"kMRMediaRemoteNowPlayingInfoTitle", {{"$bytes", "QQ=="}}}})),
                         [](const auto& p) { return std::string(p.param.first); });

// A delay of -1 means that the process id query gets no answer. The read must then end at its time
// limit and still use the answers that did arrive.
TEST(Queries, AnAnswerThatNeverComesEndsTheReadAfterTwoSeconds) {
    SystemRoot root;
    root.writeScenario({{"info", makeInfo("Song")},
                        {"playing", true},
                        {"client", {{"$object", {{"bundleIdentifier", "com.example.player"}}}}},
                        {"delays", {{"pid", -1}}}});
    auto child = runHelper(root, {});
    auto index = child->waitForType("state", 4000ms);
    ASSERT_TRUE(index);
    auto line = child->lines()[*index];
    // Counted from the child's start, so the figure also contains its start-up time; the upper
    // bound allows for that.
    double after = std::chrono::duration<double>(line.at - child->started()).count();
    EXPECT_GE(after, 1.95);
    EXPECT_LT(after, 3.0);
    // The client's answer survives the time-out of the other query.
    EXPECT_EQ(line.value["source"]["id"], "com.example.player");
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
}

// Info is the one answer the state can't do without: when it is missing, the read ends as nothing
// playing and the exit code is still 0.
TEST(Queries, NoInfoAnswerMeansNothingPlaying) {
    SystemRoot root;
    root.writeScenario({{"info", makeInfo("Song")}, {"playing", true}, {"delays", {{"info", -1}}}});
    auto child = runHelper(root, {"--list"});
    EXPECT_EQ(child->wait(5000ms), 0);
    EXPECT_EQ(child->types(), std::vector<std::string>{"hello"});
}

TEST(Queries, LateAnswersAreAwaited) {
    SystemRoot root;
    root.writeScenario({{"info", makeInfo("Song")}, {"playing", true}, {"delays", {{"info", 400}, {"client", 300}}}});
    auto child = runHelper(root, {});
    auto index = child->waitForType("state", 3000ms);
    ASSERT_TRUE(index);
    double after = std::chrono::duration<double>(child->lines()[*index].at - child->started()).count();
    EXPECT_GE(after, 0.39);
    // Below the two-second limit, so the read ended because its answers were in and not because
    // time ran out.
    EXPECT_LT(after, 1.9);
    child->closeStdin();
    EXPECT_EQ(child->wait(3000ms), 0);
}

// The scenario offers both a process id and a client, so an unknown source can only come from the
// functions this library lacks.
TEST(OptionalFunctions, MissingOnesLeaveSeekOffAndTheSourceUnknown) {
    SystemRoot root("MediaRemoteStandinNoOptional");
    root.writeScenario({{"info", makeInfo("Song")},
                        {"playing", true},
                        {"pid", getpid()},
                        {"client", {{"$object", {{"bundleIdentifier", "com.example.player"}}}}}});
    auto state = firstOfType(firstLines(root), "state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["controls"]["seek"], false);
    EXPECT_EQ((*state)["source"]["id"], "unknown");
    EXPECT_TRUE(root.records("getPID").empty());
}

// One artwork case: the raw image bytes, further info keys and the MIME type expected in the
// output.
struct Artworks {
    const char* name;
    json extra;
    std::string bytes;
    const char* mime;
};

class ArtworkMime : public ::testing::TestWithParam<Artworks> {};

TEST_P(ArtworkMime, LineCarriesHashMimeAndData) {
    const Artworks& a = GetParam();
    SystemRoot root;
    // The parameter is const, so the artwork bytes are added to a copy.
    json extra = a.extra;
    extra["kMRMediaRemoteNowPlayingInfoArtworkData"] = {{"$bytes", base64(a.bytes)}};
    root.writeScenario({{"info", makeInfo("Song", extra)}, {"playing", true}});
    auto lines = firstLines(root);
    auto artwork = firstOfType(lines, "artwork");
    auto state = firstOfType(lines, "state");
    ASSERT_TRUE(artwork);
    ASSERT_TRUE(state);
    EXPECT_EQ(*artwork, (json{{"type", "artwork"}, {"hash", sha1Hex(a.bytes)}, {"mime", a.mime}, {"data", base64(a.bytes)}}));
    // The state names the artwork by hash and type alone; the bytes travel in the artwork line,
    // and the shared hash ties the two together.
    EXPECT_EQ((*state)["artwork"], (json{{"hash", sha1Hex(a.bytes)}, {"mime", a.mime}}));
    EXPECT_EQ(std::vector<std::string>({lines[1].value["type"], lines[2].value["type"], lines[3].value["type"]}),
              (std::vector<std::string>{"sessions", "artwork", "state"}));
}

void PrintTo(const Artworks& a, std::ostream* os) { *os << a.name; }

// A MIME type that is given wins even over contradicting bytes: PNG data labelled image/heic stays
// image/heic. A blank one counts as missing and the bytes decide, with image/jpeg for bytes that
// match no known signature.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ArtworkMime,
    ::testing::Values(Artworks{"unknownBytesAreJpeg", json::object(), "just some bytes", "image/jpeg"},
                      Artworks{"blankMimeIsSniffed", {{"kMRMediaRemoteNowPlayingInfoArtworkMIMEType", "   "}}, makePng(2, 2), "image/png"},
                      Artworks{"givenMimeWins", {{"kMRMediaRemoteNowPlayingInfoArtworkMIMEType", "image/heic"}}, makePng(2, 2), "image/heic"},
                      Artworks{"gif", json::object(), "GIF89a-----", "image/gif"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SourceNaming, ParentApplicationWinsOverTheClientsOwnIdentifier) {
    SystemRoot root;
    root.writeScenario({{"info", makeInfo("Song")},
                        {"client", {{"$object", {{"bundleIdentifier", "com.example.helper"},
                                                 {"parentApplicationBundleIdentifier", "com.example.parent"},
                                                 {"displayName", " Parent App "}}}}}});
    auto state = firstOfType(firstLines(root), "state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["source"]["id"], "com.example.parent");
    EXPECT_EQ((*state)["source"]["name"], "Parent App");
}

// The client is opaque and yields no identifier, so the id falls back to "unknown". The name is
// still looked up under that id, which is why an application with this very identifier lends its
// name, but its icon is not taken.
TEST(SourceNaming, UnknownSourceTakesTheWorkspaceApplicationsName) {
    SystemRoot root;
    root.addApplication("Mystery", "unknown", 16, 16);
    root.writeScenario({{"info", makeInfo("Song")}, {"client", {{"$opaque", true}}}});
    auto state = firstOfType(firstLines(root), "state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["source"], (json{{"id", "unknown"}, {"name", "Mystery"}, {"icon", nullptr}}));
}

TEST(SourceNaming, ClientWithoutNameTakesTheInstalledApplicationsName) {
    SystemRoot root;
    root.addApplication("Player Deluxe", "com.example.player");
    root.writeScenario({{"info", makeInfo("Song")}, {"client", {{"$object", {{"bundleIdentifier", "com.example.player"}}}}}});
    auto state = firstOfType(firstLines(root), "state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["source"]["name"], "Player Deluxe");
    EXPECT_EQ((*state)["source"]["icon"], nullptr) << "an application without an icon file";
}

// Checks the fixed start of a PNG: an 8-byte signature, a 4-byte chunk length, the type IHDR at
// 12, width at 16, height at 20, bit depth at 24 and colour type at 25. A failed ASSERT leaves
// this function but not the calling test.
void expectIcon64(const json& icon) {
    ASSERT_TRUE(icon.is_string());
    const std::string prefix = "data:image/png;base64,";
    std::string url = icon.get<std::string>();
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    std::string png = unbase64(url.substr(prefix.size()));
    ASSERT_GT(png.size(), 24u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores integers with the high byte first, so 64 is 0, 0, 0, 64. The casts to unsigned
    // char keep bytes from 0x80 up from being sign-extended.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(16), 64u);
    EXPECT_EQ(be32(20), 64u);
    EXPECT_EQ(png[24], 8) << "8 bits per sample";
    EXPECT_EQ(png[25], 6) << "RGBA";
}

// The icon is 100 by 50 on purpose, so a 64 by 64 result shows that the output is square whatever
// the source's shape.
TEST(Icons, InstalledApplicationIconIsA64PixelPngDataUrl) {
    SystemRoot root;
    root.addApplication("Player", "com.example.player", 100, 50);
    root.writeScenario({{"info", makeInfo("Song")}, {"client", {{"$object", {{"bundleIdentifier", "com.example.player"}}}}}});
    auto lines = firstLines(root);
    auto state = firstOfType(lines, "state");
    auto sessions = firstOfType(lines, "sessions");
    ASSERT_TRUE(state);
    ASSERT_TRUE(sessions);
    expectIcon64((*state)["source"]["icon"]);
    // The sessions item must repeat the very same icon URL as the state. Its status is paused
    // because the scenario doesn't say that anything plays.
    EXPECT_EQ((*sessions)["items"],
              json::array({{{"id", "com.example.player"}, {"name", "Player"}, {"status", "paused"}, {"icon", (*state)["source"]["icon"]}}}));
}

TEST(Icons, RunningApplicationFoundByProcessId) {
    SystemRoot root;
    std::string bundle = root.addApplication("Radio", "com.example.radio", 32, 32, "Radio Display");
    std::string exe = bundle + "/Contents/MacOS/radio";
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    // Move the bundle out of the workspace's folders: only the process can lead to it.
    std::string hidden = root.root() + "/Elsewhere/Radio.app";
    makeDirs(root.root() + "/Elsewhere");
    std::filesystem::rename(bundle, hidden);
    // The path must follow the move, since the process has to run from inside the hidden bundle.
    exe = hidden + "/Contents/MacOS/radio";
    pid_t pid;
    // Sleeps for 30 seconds, long enough to be alive while the helper looks the process up.
    std::string arg = "30";
    // posix_spawn wants writable char pointers and a closing null, hence data() on non-const
    // strings.
    char* argv[] = {exe.data(), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    root.writeScenario({{"info", makeInfo("Song")}, {"playing", true}, {"pid", pid}});
    auto state = firstOfType(firstLines(root), "state");
    // Done before the assertions, because a failed ASSERT returns at once and would leave the
    // process running. The waitpid call then reaps it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["source"]["id"], "com.example.radio");
    EXPECT_EQ((*state)["source"]["name"], "Radio Display");
    expectIcon64((*state)["source"]["icon"]);
}

}  // namespace
}  // namespace vnp_test
