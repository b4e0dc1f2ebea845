// The MediaRemote now-playing source: binds the framework at run time, follows its change
// notifications with a 150 ms debounce, reads the state with up to four parallel queries
// (giving up after 2 s), composes a NowPlaying and reports it through onUpdate on its queue.
// Callbacks handed out hold the source weakly, so it must be owned by a shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mediaremote_abi.h"
#include "model.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

namespace nowplaying {

class MediaRemoteSource final : public NowPlayingSource, public std::enable_shared_from_this<MediaRemoteSource> {
public:
    static constexpr int debounceMs = 150;
    static constexpr double fetchTimeout = 2.0;

    // Absent when MediaRemote cannot be bound.
    static std::shared_ptr<MediaRemoteSource> create();

    Backend backend() const override { return Backend::mediaRemote; }
    void setOnUpdate(UpdateHandler handler) override;
    void start() override;
    void stop() override;
    void refresh() override;
    bool send(Transport transport) override;
    bool seek(double position) override;

    struct Bridge {
        std::unique_ptr<corefoundation::Bundle> bundle;
        mediaremote::GetNowPlayingInfoFn getInfo = nullptr;
        mediaremote::RegisterForNotificationsFn registerForNotifications = nullptr;
        mediaremote::GetIsPlayingFn isPlaying = nullptr;
        mediaremote::SendCommandFn send = nullptr;
        mediaremote::GetPidFn getPID = nullptr;
        mediaremote::GetClientFn getClient = nullptr;
        mediaremote::SetElapsedTimeFn setElapsed = nullptr;

        static std::optional<Bridge> create();
    };

    struct Reading {
        foundation::Value info;
        bool playing = false;
        std::int32_t pid = -1;
        std::optional<foundation::Value> client;
    };

private:
    explicit MediaRemoteSource(Bridge bridge);

    void schedule();
    void read();
    void collect(std::function<void(std::optional<Reading>)> completion);
    std::optional<NowPlaying> compose(const Reading& reading);
    SourceInfo describe(const Reading& reading);
    void report(std::optional<NowPlaying> state);

    Bridge m_bridge;
    dispatch::Queue m_queue;

    // Touched on callers' threads and on notification-posting threads.
    std::mutex m_mutex;
    UpdateHandler m_onUpdate;
    std::vector<foundation::NotificationCenter::Token> m_observers;
    std::shared_ptr<dispatch::WorkItem> m_debounce;
    bool m_started = false;

    // Touched only on m_queue.
    std::optional<Artwork> m_lastArtwork;
    std::string m_lastIdentity;
};

// Optional text of a client object's key-value-coding property.
std::optional<std::string> clientString(const std::optional<foundation::Value>& client, const std::string& key);

// The identity key of an item: source id, track identifier, title, artist, album and the
// rounded duration, joined by "|".
std::string composeIdentity(const std::string& sourceId, const std::string& uniqueId, const TrackInfo& track);

}  // namespace nowplaying
