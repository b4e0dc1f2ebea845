#include "icon_cache.h"

#include "platform/crypto.h"
#include "platform/text.h"

namespace nowplaying {

IconCache& IconCache::shared() {
    static IconCache* cache = new IconCache;  // leaked: lives until the process exits
    return *cache;
}

IconCache::IconCache() : m_queue("com.morvent.tessaline.iconcache") {}

std::optional<std::string> IconCache::icon(const std::string& bundleId,
                                           const std::optional<appkit::RunningApplication>& running) {
    if (bundleId.empty() || bundleId == "unknown")
        return std::nullopt;
    std::optional<std::string> result;
    m_queue.sync([&] { result = render(bundleId, running); });
    return result;
}

std::optional<std::string> IconCache::render(const std::string& bundleId,
                                             const std::optional<appkit::RunningApplication>& running) {
    if (auto it = m_cache.find(text::canonical(bundleId)); it != m_cache.end())
        return it->second;
    std::optional<appkit::Image> image;
    if (running)
        image = running->icon();
    if (!image) {
        auto apps = appkit::RunningApplication::runningApplications(bundleId);
        if (!apps.empty())
            image = apps.front().icon();
    }
    if (!image) {
        if (auto path = appkit::workspace::urlForApplication(bundleId))
            image = appkit::workspace::iconForFile(*path);
    }
    if (!image)
        return std::nullopt;
    auto png = appkit::drawPng(*image, static_cast<std::uint32_t>(iconSize));
    if (!png)
        return std::nullopt;
    std::string url = "data:image/png;base64," + crypto::base64(*png);
    m_cache.emplace(text::canonical(bundleId), url);
    return url;
}

}  // namespace nowplaying
