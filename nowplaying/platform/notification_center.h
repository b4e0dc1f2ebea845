// The process's default notification center. Observers have no delivery queue: their blocks
// run on the thread that posts. Blocks must not add or remove observers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_link.h"

namespace foundation {

class NotificationCenter final : public platform::NotificationPoster {
public:
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    Token addObserver(std::string name, std::function<void()> block);
    void removeObserver(Token token);
    void post(const std::string& name) override;

private:
    NotificationCenter() = default;
    ~NotificationCenter() = default;

    struct Observer {
        Token token;
        std::string name;
        std::function<void()> block;
    };
    std::mutex m_mutex;
    std::vector<Observer> m_observers;
    Token m_next = 1;
};

}  // namespace foundation
