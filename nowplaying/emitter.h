// The only writer of standard output: one compact JSON object per line. Every write goes
// through the emitter's queue, so lines never interleave; each call returns once its line
// has been written or dropped. Write failures (a closed pipe included) drop the rest of the line
// silently; a full non-blocking pipe is waited on.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "platform/dispatch.h"

namespace nowplaying {

class Emitter {
public:
    using ArtworkRef = std::pair<std::string, std::string>;  // hash, mime

    static Emitter& shared();

    void hello(Backend backend);
    void state(const NowPlaying& state, const std::optional<ArtworkRef>& artwork);
    // Offers an artwork; writes its line only when its digest differs from the last offered.
    ArtworkRef artwork(const Artwork& artwork);
    void sessions(const std::vector<SessionItem>& items);
    void idle();
    void log(const std::string& level, const std::string& message);

private:
    Emitter();
    void emit(const nlohmann::json& object);

    dispatch::Queue m_queue;
    std::optional<std::string> m_lastArtworkHash;  // guarded by m_queue
    bool m_lineCutOff = false;  // the last line written only in part; guarded by m_queue
};

}  // namespace nowplaying
