// The change-detection decision between two consecutive reports, as a table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "runner.h"

namespace nowplaying {
namespace {

// Checks isQuiet, which decides whether a report differs enough from the one before it to matter.
// base() gives a playing track at 10.0 s, rate 1.0, sampled at 1,000,000 ms. The table edits two
// equal copies of it and compares the verdict with the expected one, while the last test feeds a
// chain of reports in which each becomes the next one's predecessor. Both use
// Runner::seekToleranceS as the allowed drift.
NowPlaying base() {
    NowPlaying s;
    s.source = {"com.example.player", "Player", std::nullopt};
    s.track = {"Song", "Artist", "Album", std::nullopt, 200.0};
    s.playback = {PlaybackStatus::playing, 10.0, 1.0, 1'000'000.0};
    s.identity = "com.example.player||Song|Artist|Album|200";
    return s;
}

// `change` may edit both reports, so a case can also alter the starting point, as the paused and
// NaN cases do.
struct Case {
    const char* name;
    std::function<void(NowPlaying& prev, NowPlaying& now)> change;
    bool quiet;
};

TEST(IsQuiet, Table) {
    // Places `now` a given number of milliseconds after `prev` but sets an absolute position in
    // seconds. At rate 1.0, 1000 ms after 10.0 s the expected position is 11.0, so 11.25 drifts by
    // 0.25 and stays quiet, while 11.3 does not.
    auto later = [](NowPlaying& prev, NowPlaying& now, double ms, double position) {
        now.playback.sampledAt = prev.playback.sampledAt + ms;
        now.playback.position = position;
    };
    // NaN never equals itself, so a NaN rate or duration on both sides is a change; a NaN position
    // still counts as quiet.
    const Case cases[] = {
        {"identical", [](NowPlaying&, NowPlaying&) {}, true},
        {"oneSecondOnTrack", [&](NowPlaying& p, NowPlaying& n) { later(p, n, 1000, 11.0); }, true},
        {"driftOverTolerance", [&](NowPlaying& p, NowPlaying& n) { later(p, n, 1000, 11.3); }, false},
        {"driftOfExactlyTolerance", [&](NowPlaying& p, NowPlaying& n) { later(p, n, 1000, 11.25); }, true},
        {"driftBehind", [&](NowPlaying& p, NowPlaying& n) { later(p, n, 1000, 10.7); }, false},
        {"pausedFarApart",
         [&](NowPlaying& p, NowPlaying& n) {
             // At rate 0 the position is expected to stand still, so ten minutes between samples
             // add no drift.
             p.playback.status = n.playback.status = PlaybackStatus::paused;
             p.playback.rate = n.playback.rate = 0;
             later(p, n, 600'000, 10.0);
         },
         true},
        {"clockWentBack", [&](NowPlaying& p, NowPlaying& n) { later(p, n, -1, 10.0); }, false},
        {"rateChanged", [](NowPlaying&, NowPlaying& n) { n.playback.rate = 2; }, false},
        {"rateNaN", [](NowPlaying& p, NowPlaying& n) { p.playback.rate = n.playback.rate = std::nan(""); }, false},
        {"statusChanged", [](NowPlaying&, NowPlaying& n) { n.playback.status = PlaybackStatus::paused; }, false},
        {"identityChanged", [](NowPlaying&, NowPlaying& n) { n.identity += "x"; }, false},
        {"sourceIconAppeared", [](NowPlaying&, NowPlaying& n) { n.source.icon = "data:image/png;base64,AA=="; }, false},
        {"albumArtistAppeared", [](NowPlaying&, NowPlaying& n) { n.track.albumArtist = "AA"; }, false},
        {"durationNaNBoth", [](NowPlaying& p, NowPlaying& n) { p.track.duration = n.track.duration = std::nan(""); }, false},
        {"titleCanonicallyEqual",
         [](NowPlaying& p, NowPlaying& n) {
             // The same letter, precomposed and as e plus a combining accent: the bytes differ, so
             // a plain byte comparison would report a change.
             p.track.title = "\u00e9";
             n.track.title = "e\u0301";
         },
         true},
        {"artworkSameLength",
         [](NowPlaying& p, NowPlaying& n) {
             // Equal length is enough for quiet, even though both the bytes and the image type
             // differ.
             p.artwork = Artwork{"aaaa", "image/png"};
             n.artwork = Artwork{"bbbb", "image/jpeg"};
         },
         true},
        {"artworkOtherLength",
         [](NowPlaying& p, NowPlaying& n) {
             p.artwork = Artwork{"aaaa", "image/png"};
             n.artwork = Artwork{"bbbbb", "image/png"};
         },
         false},
        {"artworkAppeared", [](NowPlaying&, NowPlaying& n) { n.artwork = Artwork{"a", "image/png"}; }, false},
        {"artworkDisappeared", [](NowPlaying& p, NowPlaying&) { p.artwork = Artwork{"a", "image/png"}; }, false},
        {"onlyControls", [](NowPlaying&, NowPlaying& n) { n.controls.seek = false; n.controls.play = false; }, true},
        {"onlyArtworkURL", [](NowPlaying&, NowPlaying& n) { n.artworkURL = "https://x"; }, true},
        {"positionNaN", [](NowPlaying&, NowPlaying& n) { n.playback.position = std::nan(""); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NowPlaying prev = base();
        NowPlaying now = base();
        c.change(prev, now);
        EXPECT_EQ(isQuiet(prev, now, Runner::seekToleranceS), c.quiet);
    }
}

// After five steps the position is 16.0 where steady playback from the first report would give
// 15.0, a full second off, yet no single step exceeds 0.2 s.
TEST(IsQuiet, SmallDriftsAddUpWithoutBreakingQuiet) {
    // Each report runs 0.2 s ahead of the one before; every step is quiet on its own.
    NowPlaying prev = base();
    for (int i = 1; i <= 5; ++i) {
        NowPlaying now = prev;
        now.playback.sampledAt += 1000;
        now.playback.position += 1.2;
        EXPECT_TRUE(isQuiet(prev, now, Runner::seekToleranceS)) << i;
        prev = now;
    }
    EXPECT_GT(prev.playback.position - (10.0 + 5.0), 0.25);
}

}  // namespace
}  // namespace nowplaying
