// The emitter's lines, null rules, artwork digest memory and write-failure behaviour, with
// standard output redirected to a pipe around each call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include "emitter.h"

namespace nowplaying {
namespace {

using json = nlohmann::json;

class EmitterTest : public ::testing::Test {
protected:
    // Runs `calls` with standard output going to a pipe; returns what was written.
    static std::string capture(const std::function<void()>& calls) {
        // The pipe is read only after calls has returned, so what the calls write must fit into
        // the pipe's buffer. The test with the large artwork line therefore uses a reader thread
        // of its own.
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        int saved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        // From here standard output is the only write end. Restoring it after the calls closes
        // that one too, and only then does the read loop below get its end of file.
        close(fds[1]);
        calls();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string out;
        char buffer[65536];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        return out;
    }

    // Splits at line feeds and parses each piece; text that is not JSON throws and fails the test.
    // After the loop start stands just past the last line feed, so an unfinished last line shows
    // as start being less than the size.
    static std::vector<json> lines(const std::string& out) {
        std::vector<json> result;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            result.push_back(json::parse(out.substr(start, nl - start)));
        EXPECT_EQ(start, out.size()) << "every line ends with a line feed";
        return result;
    }

    // A snapshot with finite numbers and valid text, which each test then spoils in one place. The
    // artworkURL does not appear in the state line: its artwork key follows the second argument of
    // state().
    static NowPlaying sample() {
        NowPlaying s;
        s.source = {"com.example.player", "Player", std::nullopt};
        s.track = {"Song", "Artist", "Album", std::nullopt, std::nullopt};
        s.playback = {PlaybackStatus::playing, 12.5, 1.0, 1700000000000.0};
        s.identity = "x";
        s.artworkURL = "https://example.invalid/a.png";
        return s;
    }
};

TEST_F(EmitterTest, StateLineCarriesEveryKeyWithNullsAndEmptyStrings) {
    NowPlaying s = sample();
    // An infinite duration is written as null and the line survives, unlike an infinite rate or a
    // NaN position, which the next test covers.
    s.track.duration = std::numeric_limits<double>::infinity();
    auto out = lines(capture([&] { Emitter::shared().state(s, std::nullopt); }));
    ASSERT_EQ(out.size(), 1u);
    // The absent values differ: a missing icon or duration becomes null, a missing album artist an
    // empty string. Comparing parsed values leaves key order out of it.
    EXPECT_EQ(out[0], (json{{"type", "state"},
                            {"source", {{"id", "com.example.player"}, {"name", "Player"}, {"icon", nullptr}}},
                            {"track", {{"title", "Song"}, {"artist", "Artist"}, {"album", "Album"}, {"albumArtist", ""}, {"duration", nullptr}}},
                            {"playback", {{"status", "playing"}, {"position", 12.5}, {"rate", 1.0}, {"sampledAt", 1700000000000.0}}},
                            {"artwork", nullptr},
                            {"controls", {{"play", true}, {"pause", true}, {"next", true}, {"previous", true}, {"seek", true}}}}));
}

TEST_F(EmitterTest, NonFiniteNumbersDropTheWholeLine) {
    NowPlaying nanPosition = sample();
    nanPosition.playback.position = std::nan("");
    NowPlaying infiniteRate = sample();
    infiniteRate.playback.rate = -std::numeric_limits<double>::infinity();
    std::string out = capture([&] {
        Emitter::shared().state(nanPosition, std::nullopt);
        Emitter::shared().state(infiniteRate, std::nullopt);
        // The idle line shows that the emitter goes on after dropping two lines, and the exact
        // comparison below shows that no fragment of them was written.
        Emitter::shared().idle();
    });
    EXPECT_EQ(out, "{\"type\":\"idle\"}\n");
}

TEST_F(EmitterTest, TextThatIsNotUtf8DropsTheLine) {
    NowPlaying s = sample();
    // The byte 0xff cannot occur anywhere in UTF-8.
    s.track.title = "bad \xff byte";
    EXPECT_EQ(capture([&] { Emitter::shared().state(s, std::nullopt); }), "");
}

TEST_F(EmitterTest, SessionsAndHelloAndLog) {
    auto out = lines(capture([] {
        // With no sessions the line is still written, with an empty array for items.
        Emitter::shared().sessions({});
        Emitter::shared().sessions({SessionItem{"a", "A", std::nullopt, PlaybackStatus::paused},
                                    SessionItem{"b", "B", std::string("data:x"), PlaybackStatus::stopped}});
        Emitter::shared().hello(Backend::scripting);
        Emitter::shared().log("warn", "m");
    }));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (json{{"type", "sessions"}, {"items", json::array()}}));
    EXPECT_EQ(out[1]["items"], json::parse(R"([{"id":"a","name":"A","status":"paused","icon":null},
                                                {"id":"b","name":"B","status":"stopped","icon":"data:x"}])"));
    EXPECT_EQ(out[2], (json{{"type", "hello"}, {"protocol", 1}, {"backend", "macos-scripting"}, {"version", "0.1.0"}}));
    EXPECT_EQ(out[3], (json{{"type", "log"}, {"level", "warn"}, {"message", "m"}}));
}

TEST_F(EmitterTest, ArtworkIsWrittenWhenItsDigestDiffersFromTheLastOffered) {
    // The explicit length counts 0x89 and the five characters after it. Six bytes give eight
    // base64 characters, the "iVBORy1h" expected below.
    Artwork a{std::string("\x89PNG-a", 6), "image/png"};
    Artwork b{"other picture", "image/jpeg"};
    std::vector<Emitter::ArtworkRef> refs;
    auto out = lines(capture([&] {
        // artwork() returns the reference whether or not it writes a line; the second call writes
        // nothing and must still return the same reference as the first.
        refs.push_back(Emitter::shared().artwork(a));
        refs.push_back(Emitter::shared().artwork(a));  // same: nothing written
        refs.push_back(Emitter::shared().artwork(b));
        refs.push_back(Emitter::shared().artwork(a));  // only the last digest is remembered
        Emitter::shared().idle();
        refs.push_back(Emitter::shared().artwork(a));  // after idle: written again
    }));
    std::vector<std::string> kinds;
    for (const auto& l : out)
        kinds.push_back(l["type"]);
    // Five offers give four artwork lines, as the repeated one is silent.
    EXPECT_EQ(kinds, (std::vector<std::string>{"artwork", "artwork", "artwork", "idle", "artwork"}));
    EXPECT_EQ(out[0], (json{{"type", "artwork"}, {"hash", sha1Hex(a.data)}, {"mime", "image/png"}, {"data", "iVBORy1h"}}));
    EXPECT_EQ(refs[0], refs[1]);
    EXPECT_EQ(refs[2], (Emitter::ArtworkRef{sha1Hex(b.data), "image/jpeg"}));
    EXPECT_EQ(refs[4], refs[0]);
}

TEST_F(EmitterTest, AClosedReaderDropsLinesWithoutEndingTheProcess) {
    // By default SIGPIPE would end the test process; when it is ignored, the write fails with
    // EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // With the read end closed before anything is written, every write to this pipe fails.
    close(fds[0]);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    Emitter::shared().log("error", "lost");
    Emitter::shared().idle();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Still alive, and the next line goes out whole.
    EXPECT_EQ(capture([] { Emitter::shared().idle(); }), "{\"type\":\"idle\"}\n");
}

TEST_F(EmitterTest, AFullNonBlockingPipeDelaysLinesInsteadOfCuttingThem) {
    // A reader that shares a non-blocking pipe and falls behind: a line larger than the pipe's
    // buffer must still arrive whole, and the line after it too.
    int fds[2];
    // O_NONBLOCK applies to both ends, so standard output becomes non-blocking through dup2, and
    // the reader has to expect EAGAIN.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    std::string out;
    std::thread reader([&] {
        // Gives the writer time to fill the pipe before the first read. The short pauses between
        // reads below keep it falling behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Zero means that every write end is closed; any other error ends the loop as well.
            break;
        }
    });
    // Base64 turns each 3 bytes into 4 characters, so 300,000 bytes become 400,000, far more than
    // the 64 KiB a Linux pipe holds by default.
    Artwork big{std::string(300'000, 'x'), "image/png"};
    Emitter::shared().idle();  // forget any earlier digest, so the artwork line is written
    Emitter::shared().artwork(big);
    Emitter::shared().idle();
    // Must come before the join: this closes the last write end, and without it the reader would
    // never see the end of the data.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    reader.join();
    close(fds[0]);
    auto got = lines(out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["type"], "artwork");
    EXPECT_EQ(got[1]["data"].get<std::string>().size(), 400'000u);
    EXPECT_EQ(got[2], (json{{"type", "idle"}}));
}

TEST_F(EmitterTest, ALineCutOffByAFailedWriteDoesNotRunIntoTheNext) {
    // A file size limit stops the first line part-way; once writes work again, the next line
    // must start on a line of its own.
    char path[] = "/tmp/vnp-emitter-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file stays usable through fd and disappears when it is closed, so no exit from the test
    // leaves it behind.
    unlink(path);
    // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write fails with EFBIG.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again below without privileges. The
    // first write then stores 20 bytes and the rest fails.
    small.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Emitter::shared().log("error", "a message longer than the twenty bytes allowed");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    Emitter::shared().idle();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::signal(SIGXFSZ, previous);
    std::string written(4096, '\0');
    // pread reads from offset 0 and does not depend on where the writes left the file position.
    ssize_t n = pread(fd, written.data(), written.size(), 0);
    close(fd);
    // Also guards the resize and the substr(20) calls below.
    ASSERT_GT(n, 20);
    written.resize(static_cast<size_t>(n));
    // Exactly the 20 bytes allowed. The key "level" comes first because the JSON library sorts
    // object keys by default.
    EXPECT_EQ(written.substr(0, 20), "{\"level\":\"error\",\"me");
    // The leading line feed ends the cut line, so a reader loses that one line and can parse the
    // next.
    EXPECT_EQ(written.substr(20), "\n{\"type\":\"idle\"}\n");
}

}  // namespace
}  // namespace nowplaying
