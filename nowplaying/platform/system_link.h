// The process services a framework binary reaches once it is loaded: on macOS a framework links
// against the system's Dispatch and Foundation; on Linux our layers stand in for them, so a
// framework receives them as interfaces. Shared by the helper and the stand-in framework.
//
// Contract: after `dlopen`, the bundle layer calls the framework's optional entry named
// `kLinkHookName` once with a `SystemLinkage` that stays valid for the life of the process.
// Queues are handed to framework functions as `DispatchQueueInterface` pointers.
#pragma once

#include <functional>
#include <string>

namespace platform {

class DispatchQueueInterface {
public:
    // Runs `block` on the queue, after every block submitted before it.
    virtual void async(std::function<void()> block) = 0;

protected:
    ~DispatchQueueInterface() = default;
};

class NotificationPoster {
public:
    // Posts a notification; observers without a delivery queue run on the calling thread.
    virtual void post(const std::string& name) = 0;

protected:
    ~NotificationPoster() = default;
};

struct SystemLinkage {
    NotificationPoster* defaultCenter;
};

inline constexpr const char* kLinkHookName = "veldra_framework_link";
using LinkHook = void (*)(const SystemLinkage*);

}  // namespace platform
