#include "media_remote_source.h"

#include <cmath>

#include "icon_cache.h"
#include "platform/appkit.h"
#include "platform/system_paths.h"

namespace nowplaying {
namespace {

using foundation::Value;

constexpr const char* kFrameworkPath = "/System/Library/PrivateFrameworks/MediaRemote.framework";
constexpr const char* kTitle = "kMRMediaRemoteNowPlayingInfoTitle";
constexpr const char* kArtist = "kMRMediaRemoteNowPlayingInfoArtist";
constexpr const char* kAlbum = "kMRMediaRemoteNowPlayingInfoAlbum";
constexpr const char* kAlbumArtist = "kMRMediaRemoteNowPlayingInfoAlbumArtist";
constexpr const char* kDuration = "kMRMediaRemoteNowPlayingInfoDuration";
constexpr const char* kPlaybackRate = "kMRMediaRemoteNowPlayingInfoPlaybackRate";
constexpr const char* kElapsedTime = "kMRMediaRemoteNowPlayingInfoElapsedTime";
constexpr const char* kTimestamp = "kMRMediaRemoteNowPlayingInfoTimestamp";
constexpr const char* kUniqueIdentifier = "kMRMediaRemoteNowPlayingInfoUniqueIdentifier";
constexpr const char* kArtworkData = "kMRMediaRemoteNowPlayingInfoArtworkData";
constexpr const char* kArtworkMIMEType = "kMRMediaRemoteNowPlayingInfoArtworkMIMEType";

std::uint32_t commandNumber(Transport transport) {
    switch (transport) {
    case Transport::play: return 0;
    case Transport::pause: return 1;
    case Transport::toggle: return 2;
    case Transport::next: return 4;
    case Transport::previous: return 5;
    }
    return 2;
}

std::optional<std::string> textKey(const Value& info, const char* key) { return nonEmpty(stringValue(info.find(key))); }
std::optional<double> numberKey(const Value& info, const char* key) { return finiteOrNil(doubleValue(info.find(key))); }

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<MediaRemoteSource::Bridge> MediaRemoteSource::Bridge::create() {
    Bridge bridge;
    bridge.bundle = corefoundation::Bundle::create(platform::systemPath(kFrameworkPath));
    if (!bridge.bundle)
        return std::nullopt;
    auto lookup = [&](const char* name) { return bridge.bundle->functionPointer(name); };
    bridge.getInfo = reinterpret_cast<mediaremote::GetNowPlayingInfoFn>(lookup("MRMediaRemoteGetNowPlayingInfo"));
    if (!bridge.getInfo)
        return std::nullopt;
    bridge.registerForNotifications = reinterpret_cast<mediaremote::RegisterForNotificationsFn>(
        lookup("MRMediaRemoteRegisterForNowPlayingNotifications"));
    if (!bridge.registerForNotifications)
        return std::nullopt;
    bridge.isPlaying = reinterpret_cast<mediaremote::GetIsPlayingFn>(lookup("MRMediaRemoteGetNowPlayingApplicationIsPlaying"));
    if (!bridge.isPlaying)
        return std::nullopt;
    bridge.send = reinterpret_cast<mediaremote::SendCommandFn>(lookup("MRMediaRemoteSendCommand"));
    if (!bridge.send)
        return std::nullopt;
    bridge.getPID = reinterpret_cast<mediaremote::GetPidFn>(lookup("MRMediaRemoteGetNowPlayingApplicationPID"));
    bridge.getClient = reinterpret_cast<mediaremote::GetClientFn>(lookup("MRMediaRemoteGetNowPlayingClient"));
    bridge.setElapsed = reinterpret_cast<mediaremote::SetElapsedTimeFn>(lookup("MRMediaRemoteSetElapsedTime"));
    return bridge;
}

std::shared_ptr<MediaRemoteSource> MediaRemoteSource::create() {
    auto bridge = Bridge::create();
    if (!bridge)
        return nullptr;
    return std::shared_ptr<MediaRemoteSource>(new MediaRemoteSource(std::move(*bridge)));
}

MediaRemoteSource::MediaRemoteSource(Bridge bridge)
    : m_bridge(std::move(bridge)), m_queue("com.morvent.tessaline.mediaremote") {}

void MediaRemoteSource::setOnUpdate(UpdateHandler handler) {
    std::lock_guard lock(m_mutex);
    m_onUpdate = std::move(handler);
}

void MediaRemoteSource::start() {
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
    }
    m_bridge.registerForNotifications(&m_queue);
    std::weak_ptr<MediaRemoteSource> weak = weak_from_this();
    std::vector<foundation::NotificationCenter::Token> tokens;
    for (const char* name : {mediaremote::kInfoDidChange, mediaremote::kIsPlayingDidChange, mediaremote::kApplicationDidChange}) {
        tokens.push_back(foundation::NotificationCenter::defaultCenter().addObserver(name, [weak] {
            if (auto self = weak.lock())
                self->schedule();
        }));
    }
    {
        std::lock_guard lock(m_mutex);
        m_observers.insert(m_observers.end(), tokens.begin(), tokens.end());
    }
    refresh();
}

void MediaRemoteSource::stop() {
    std::vector<foundation::NotificationCenter::Token> tokens;
    {
        std::lock_guard lock(m_mutex);
        if (!m_started)
            return;
        m_started = false;
        if (m_debounce)
            m_debounce->cancel();
        m_debounce.reset();
        tokens.swap(m_observers);
    }
    for (auto token : tokens)
        foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

void MediaRemoteSource::schedule() {
    std::weak_ptr<MediaRemoteSource> weak = weak_from_this();
    auto item = std::make_shared<dispatch::WorkItem>([weak] {
        if (auto self = weak.lock())
            self->read();
    });
    {
        std::lock_guard lock(m_mutex);
        if (m_debounce)
            m_debounce->cancel();
        m_debounce = item;
    }
    m_queue.asyncAfter(std::chrono::milliseconds(debounceMs), item);
}

void MediaRemoteSource::refresh() {
    std::weak_ptr<MediaRemoteSource> weak = weak_from_this();
    m_queue.async([weak] {
        if (auto self = weak.lock())
            self->read();
    });
}

void MediaRemoteSource::read() {
    std::weak_ptr<MediaRemoteSource> weak = weak_from_this();
    collect([weak](std::optional<Reading> reading) {
        auto self = weak.lock();
        if (!self)
            return;
        std::optional<NowPlaying> state;
        if (reading)
            state = self->compose(*reading);
        if (!state) {
            self->m_lastArtwork.reset();
            self->m_lastIdentity.clear();
        }
        self->report(std::move(state));
    });
}

void MediaRemoteSource::report(std::optional<NowPlaying> state) {
    UpdateHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_onUpdate;
    }
    if (handler)
        handler(std::move(state));
}

void MediaRemoteSource::collect(std::function<void(std::optional<Reading>)> completion) {
    // Holders of this read; late answers fill them after the read has finished, harmlessly.
    struct Holders {
        std::optional<Value> info;
        bool playing = false;
        std::int32_t pid = -1;
        std::optional<Value> client;
        bool finished = false;
        std::function<void(std::optional<Reading>)> completion;
    };
    auto holders = std::make_shared<Holders>();
    holders->completion = std::move(completion);
    dispatch::Group group;

    group.enter();
    m_bridge.getInfo(&m_queue, [holders, group](const Value* dictionary) mutable {
        if (dictionary)
            holders->info = *dictionary;
        group.leave();
    });
    group.enter();
    m_bridge.isPlaying(&m_queue, [holders, group](bool playing) mutable {
        holders->playing = playing;
        group.leave();
    });
    if (m_bridge.getPID) {
        group.enter();
        m_bridge.getPID(&m_queue, [holders, group](std::int32_t pid) mutable {
            holders->pid = pid;
            group.leave();
        });
    }
    if (m_bridge.getClient) {
        group.enter();
        m_bridge.getClient(&m_queue, [holders, group](const Value* client) mutable {
            if (client)
                holders->client = *client;
            group.leave();
        });
    }

    auto finish = [holders] {
        if (holders->finished)
            return;
        holders->finished = true;
        auto done = std::move(holders->completion);
        const auto& info = holders->info;
        if (info && info->kind() == Value::Kind::Dictionary && info->hasTextKeys() && !info->entries().empty()) {
            done(Reading{*info, holders->playing, holders->pid, holders->client});
            return;
        }
        done(std::nullopt);
    };
    dispatch::Queue* queue = &m_queue;
    group.notify(m_queue, [queue, finish] { queue->async(finish); });
    m_queue.asyncAfter(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(fetchTimeout)),
                       [queue, finish] { queue->async(finish); });
}

std::optional<NowPlaying> MediaRemoteSource::compose(const Reading& reading) {
    const Value& info = reading.info;
    auto title = textKey(info, kTitle);
    if (!title)
        return std::nullopt;
    std::string artist = textKey(info, kArtist).value_or("");
    std::optional<double> duration = numberKey(info, kDuration);
    if (duration && !(*duration > 0 && *duration < 86400))
        duration.reset();
    std::optional<double> rateKey = numberKey(info, kPlaybackRate);
    double rate = rateKey ? *rateKey : (reading.playing ? 1.0 : 0.0);
    double position = numberKey(info, kElapsedTime).value_or(0.0);
    std::optional<double> timestamp;
    if (const Value* t = info.find(kTimestamp); t && t->kind() == Value::Kind::Date)
        timestamp = t->realValue();
    bool active = reading.playing || rate > 0;
    double effectiveRate = rate == 0 ? 1.0 : rate;
    if (active && timestamp) {
        double dt = nowSeconds() - *timestamp;
        if (dt > 0 && dt < 3600)
            position += effectiveRate * dt;
    }
    if (!(position >= 0))
        position = 0;
    if (duration && position > *duration)
        position = *duration;

    SourceInfo source = describe(reading);
    TrackInfo track{*title, artist, textKey(info, kAlbum).value_or(""), textKey(info, kAlbumArtist), duration};
    std::string identity = composeIdentity(source.id, textKey(info, kUniqueIdentifier).value_or(""), track);

    std::optional<Artwork> artwork;
    const Value* bytes = info.find(kArtworkData);
    if (bytes && bytes->kind() == Value::Kind::Bytes && !bytes->textValue().empty()) {
        std::string mime = textKey(info, kArtworkMIMEType).value_or(imageMime(bytes->textValue()).value_or("image/jpeg"));
        artwork = Artwork{bytes->textValue(), mime};
    } else if (textEqual(identity, m_lastIdentity)) {
        artwork = m_lastArtwork;
    }
    m_lastArtwork = artwork;
    m_lastIdentity = identity;

    PlaybackAnchor playback{active ? PlaybackStatus::playing : PlaybackStatus::paused, position,
                            active ? effectiveRate : 0.0, unixMillis()};
    Controls controls;
    controls.seek = m_bridge.setElapsed != nullptr;
    return NowPlaying{std::move(source), std::move(track), playback, std::move(artwork), std::nullopt, controls, identity};
}

std::string composeIdentity(const std::string& sourceId, const std::string& uniqueId, const TrackInfo& track) {
    std::string durationText;
    if (track.duration) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f", std::round(*track.duration));
        durationText = buffer;
    }
    return sourceId + "|" + uniqueId + "|" + track.title + "|" + track.artist + "|" + track.album + "|" + durationText;
}

std::optional<std::string> clientString(const std::optional<Value>& client, const std::string& key) {
    if (!client || !client->respondsTo(key))
        return std::nullopt;
    const Value* value = client->find(key);
    if (value == nullptr || value->kind() != Value::Kind::Text)
        return std::nullopt;
    return nonEmpty(value->textValue());
}

SourceInfo MediaRemoteSource::describe(const Reading& reading) {
    auto parent = clientString(reading.client, "parentApplicationBundleIdentifier");
    auto bundle = clientString(reading.client, "bundleIdentifier");
    auto display = clientString(reading.client, "displayName");
    std::optional<appkit::RunningApplication> app;
    if (reading.pid >= 1)
        app = appkit::RunningApplication::withProcessIdentifier(reading.pid);

    std::string id = parent ? *parent : bundle ? *bundle : (app && app->bundleIdentifier) ? *app->bundleIdentifier : "unknown";
    std::string name;
    if (display) {
        name = *display;
    } else if (app && app->localizedName) {
        name = *app->localizedName;
    } else if (auto path = appkit::workspace::urlForApplication(id)) {
        name = appkit::workspace::displayName(*path);
    } else {
        name = id;
    }
    auto icon = IconCache::shared().icon(id, app);
    return SourceInfo{id, name, icon};
}

bool MediaRemoteSource::send(Transport transport) {
    bool result = m_bridge.send(commandNumber(transport), nullptr);
    refresh();
    return result;
}

bool MediaRemoteSource::seek(double position) {
    if (!m_bridge.setElapsed || !std::isfinite(position) || position < 0)
        return false;
    m_bridge.setElapsed(position);
    refresh();
    return true;
}

}  // namespace nowplaying
