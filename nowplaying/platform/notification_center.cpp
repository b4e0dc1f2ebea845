/*
 * Keeps a process-wide list of named callbacks and runs the matching ones synchronously on the
 * posting thread, with one mutex guarding the list and the token counter.
 */
#include "platform/notification_center.h"

namespace foundation {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Leaked on purpose: a framework thread may post while the process exits.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, std::function<void()> block) {
    std::lock_guard lock(m_mutex);
    Token token = m_next++;
    m_observers.push_back({token, std::move(name), std::move(block)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [&](const Observer& o) { return o.token == token; });
}

void NotificationCenter::post(const std::string& name) {
    // Blocks are copied under the lock and called after its release, so a slow one holds up no
    // other thread's calls here; one removed meanwhile may still run once.
    std::vector<std::function<void()>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& observer : m_observers)
            if (observer.name == name)
                matching.push_back(observer.block);
    }
    for (auto& block : matching)
        block();
}

}  // namespace foundation
