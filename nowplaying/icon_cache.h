// Application icons as PNG data URLs of 64 × 64 pixels, cached per bundle identifier for the
// life of the process. Lookups, drawing and the cache run on the cache's own queue.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/appkit.h"
#include "platform/dispatch.h"

namespace nowplaying {

class IconCache {
public:
    static IconCache& shared();

    // Blocks while it looks up and draws. Absent for "" and "unknown" and when no icon is found.
    std::optional<std::string> icon(const std::string& bundleId, const std::optional<appkit::RunningApplication>& running);

    static constexpr double iconSize = 64.0;

private:
    IconCache();
    std::optional<std::string> render(const std::string& bundleId, const std::optional<appkit::RunningApplication>& running);

    dispatch::Queue m_queue;
    std::map<std::string, std::string> m_cache;  // guarded by m_queue
};

}  // namespace nowplaying
