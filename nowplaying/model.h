// The values that travel through the now-playing helper, the interface the runner drives,
// and the helpers that turn loosely typed values into typed ones.
// Text compares by canonical equivalence, numbers by IEEE equality (NaN equals nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/value.h"

namespace nowplaying {

// The enumerators are mirrored in rawValue and in the list inside playbackStatusFrom; change all
// three together.
enum class PlaybackStatus { playing, paused, stopped };
enum class Backend { mediaRemote, scripting };
enum class Transport { play, pause, toggle, next, previous };
enum class RunMode { stream, once, list };

std::string_view rawValue(PlaybackStatus status);
std::string_view rawValue(Backend backend);
// Exact (canonically equivalent) matches of the raw values, else absent.
std::optional<PlaybackStatus> playbackStatusFrom(std::string_view text);
std::optional<Backend> backendFrom(std::string_view text);

struct HelperInfo {
    static constexpr std::string_view version = "0.1.0";
    static constexpr int protocolVersion = 1;
};

// Declared ahead of the structs because their inline equality operators call these three
// functions.
bool textEqual(std::string_view a, std::string_view b);
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);
bool numberEqual(const std::optional<double>& a, const std::optional<double>& b);

struct SourceInfo {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
    // Every field takes part, so a source whose icon alone changed compares as different.
    friend bool operator==(const SourceInfo& a, const SourceInfo& b) {
        return textEqual(a.id, b.id) && textEqual(a.name, b.name) && optionalTextEqual(a.icon, b.icon);
    }
};

struct TrackInfo {
    std::string title;
    std::string artist;
    std::string album;
    // Absent and empty are different values here: a track without an album artist does not equal
    // one whose album artist is "".
    std::optional<std::string> albumArtist;
    // A NaN here would make the track unequal even to itself, so that comparing it with its own
    // copy would report a change. Passing the number through finiteOrNil first rules that out.
    std::optional<double> duration;
    friend bool operator==(const TrackInfo& a, const TrackInfo& b) {
        return textEqual(a.title, b.title) && textEqual(a.artist, b.artist) && textEqual(a.album, b.album) &&
               optionalTextEqual(a.albumArtist, b.albumArtist) && numberEqual(a.duration, b.duration);
    }
};

struct PlaybackAnchor {
    PlaybackStatus status = PlaybackStatus::paused;
    double position = 0;
    double rate = 0;
    double sampledAt = 0;  // milliseconds since 1970, a whole number
    // The sampling time is compared too, so two anchors with the same status, position and rate
    // still differ when they were taken at different milliseconds.
    friend bool operator==(const PlaybackAnchor& a, const PlaybackAnchor& b) {
        return a.status == b.status && a.position == b.position && a.rate == b.rate && a.sampledAt == b.sampledAt;
    }
};

// Everything starts out allowed, so code that fills this in has to clear the controls that do not
// apply.
struct Controls {
    bool play = true;
    bool pause = true;
    bool next = true;
    bool previous = true;
    bool seek = true;
    friend bool operator==(const Controls&, const Controls&) = default;
};

struct Artwork {
    std::string data;
    std::string mime;
};

// Has no equality operator, and neither does Artwork, so two values must be compared part by part.
// The type lets artwork and artworkURL be present together, singly or not at all; readers must
// handle each case.
struct NowPlaying {
    SourceInfo source;
    TrackInfo track;
    PlaybackAnchor playback;
    std::optional<Artwork> artwork;
    std::optional<std::string> artworkURL;
    Controls controls;
    std::string identity;
};

// Compares like SourceInfo, with the playback status added, so a change from playing to paused
// makes the item different.
struct SessionItem {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
    PlaybackStatus status = PlaybackStatus::paused;
    friend bool operator==(const SessionItem& a, const SessionItem& b) {
        return textEqual(a.id, b.id) && textEqual(a.name, b.name) && optionalTextEqual(a.icon, b.icon) && a.status == b.status;
    }
};

// Holds exactly one of four alternatives, each with its own type, so that a visitor can tell them
// apart without a separate tag. A default-constructed Command holds the first alternative with its
// first enumerator, which is play; code should therefore take commands from parse and not from an
// empty object.
struct Command {
    struct TransportCommand { Transport transport; };
    struct Seek { double position; };
    // The id may be absent, which is distinct from an empty id, so test the optional before
    // reading it.
    struct SelectSource { std::optional<std::string> id; };
    struct Refresh {};
    std::variant<TransportCommand, Seek, SelectSource, Refresh> kind;

    // One input line to a command; absent when the line is not a valid command.
    static std::optional<Command> parse(std::string_view line);
};

// The now-playing source the runner drives. Handlers may be called on any thread.
class NowPlayingSource {
public:
    using UpdateHandler = std::function<void(std::optional<NowPlaying>)>;
    // Virtual so that an implementation can be deleted through a pointer to this interface.
    virtual ~NowPlayingSource() = default;
    virtual Backend backend() const = 0;
    // The handler receives an optional and must cope with an absent value as well as a filled one.
    virtual void setOnUpdate(UpdateHandler handler) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;
    virtual bool send(Transport transport) = 0;
    virtual bool seek(double position) = 0;
};

// Value helpers.
using Date = std::chrono::system_clock::time_point;
// The default argument is evaluated at each call, so leaving it out means the current time.
double unixMillis(Date date = std::chrono::system_clock::now());
double unixMillisFromSeconds(double secondsSince1970);
// Accepts a null pointer and returns absent for it, so callers need no check of their own;
// stringValue does the same.
std::optional<double> doubleValue(const foundation::Value* value);
std::optional<std::string> stringValue(const foundation::Value* value);
std::optional<std::string> nonEmpty(const std::optional<std::string>& text);
std::optional<double> finiteOrNil(std::optional<double> number);
std::string sha1Hex(std::string_view bytes);
std::optional<std::string> imageMime(std::string_view bytes);

}  // namespace nowplaying
