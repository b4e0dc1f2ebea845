#include "emitter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/crypto.h"

namespace nowplaying {
namespace {

using json = nlohmann::json;

bool isValidJson(const json& value) {
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!isValidJson(item))
                return false;
    }
    return true;
}

json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Writes all of `bytes` to standard output and returns how many went out. A full pipe that the
// reader has made non-blocking is waited on rather than given up: giving up would cut the line.
size_t writeAll(std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&writable, 1, -1);  // a closed reader wakes it too, and the next write fails
            continue;
        }
        break;  // zero bytes or a failure: the rest of the line is dropped
    }
    return written;
}

}  // namespace

Emitter& Emitter::shared() {
    // Leaked: lines may still be written by other threads while the process exits.
    static Emitter* emitter = new Emitter;
    return *emitter;
}

Emitter::Emitter() : m_queue("com.morvent.tessaline.emitter") {}

void Emitter::emit(const json& object) {
    if (!object.is_object() || !isValidJson(object))
        return;
    std::string line;
    try {
        line = object.dump();
    } catch (const json::exception&) {
        return;  // not serialisable (such as text that is not UTF-8)
    }
    line.push_back('\n');
    m_queue.sync([&] {
        // A line cut off by a failed write is ended before the next one, so that the next line
        // arrives on a line of its own instead of running into the fragment.
        if (m_lineCutOff)
            line.insert(line.begin(), '\n');
        size_t written = writeAll(line);
        if (written == line.size())
            m_lineCutOff = false;
        else if (written > 0)
            m_lineCutOff = true;
    });
}

void Emitter::hello(Backend backend) {
    emit({{"type", "hello"},
          {"protocol", HelperInfo::protocolVersion},
          {"backend", std::string(rawValue(backend))},
          {"version", std::string(HelperInfo::version)}});
}

void Emitter::state(const NowPlaying& s, const std::optional<ArtworkRef>& artwork) {
    json source = {{"id", s.source.id}, {"name", s.source.name}, {"icon", optionalText(s.source.icon)}};
    auto duration = finiteOrNil(s.track.duration);
    json track = {{"title", s.track.title},
                  {"artist", s.track.artist},
                  {"album", s.track.album},
                  {"albumArtist", s.track.albumArtist.value_or("")},
                  {"duration", duration ? json(*duration) : json(nullptr)}};
    json playback = {{"status", std::string(rawValue(s.playback.status))},
                     {"position", s.playback.position},
                     {"rate", s.playback.rate},
                     {"sampledAt", s.playback.sampledAt}};
    json art = artwork ? json{{"hash", artwork->first}, {"mime", artwork->second}} : json(nullptr);
    json controls = {{"play", s.controls.play},
                     {"pause", s.controls.pause},
                     {"next", s.controls.next},
                     {"previous", s.controls.previous},
                     {"seek", s.controls.seek}};
    emit({{"type", "state"},
          {"source", source},
          {"track", track},
          {"playback", playback},
          {"artwork", art},
          {"controls", controls}});
}

Emitter::ArtworkRef Emitter::artwork(const Artwork& artwork) {
    std::string hash = sha1Hex(artwork.data);
    bool same = false;
    m_queue.sync([&] {
        same = m_lastArtworkHash && textEqual(*m_lastArtworkHash, hash);
        m_lastArtworkHash = hash;
    });
    if (!same)
        emit({{"type", "artwork"}, {"hash", hash}, {"mime", artwork.mime}, {"data", crypto::base64(artwork.data)}});
    return {hash, artwork.mime};
}

void Emitter::sessions(const std::vector<SessionItem>& items) {
    json list = json::array();
    for (const auto& item : items)
        list.push_back({{"id", item.id},
                        {"name", item.name},
                        {"status", std::string(rawValue(item.status))},
                        {"icon", optionalText(item.icon)}});
    emit({{"type", "sessions"}, {"items", list}});
}

void Emitter::idle() {
    m_queue.sync([&] { m_lastArtworkHash.reset(); });
    emit({{"type", "idle"}});
}

void Emitter::log(const std::string& level, const std::string& message) {
    emit({{"type", "log"}, {"level", level}, {"message", message}});
}

}  // namespace nowplaying
