// Shapes of the MediaRemote functions as the helper calls them (and as the stand-in framework
// defines them). Reply blocks are called at most once, on the queue handed to the call; the
// callee copies the block it is given.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/system_link.h"
#include "platform/value.h"

namespace mediaremote {

using Queue = platform::DispatchQueueInterface;
using InfoBlock = std::function<void(const foundation::Value* dictionary)>;
using BoolBlock = std::function<void(bool)>;
using PidBlock = std::function<void(std::int32_t)>;
using ObjectBlock = std::function<void(const foundation::Value* object)>;

using GetNowPlayingInfoFn = void (*)(Queue*, const InfoBlock&);
using RegisterForNotificationsFn = void (*)(Queue*);
using GetIsPlayingFn = void (*)(Queue*, const BoolBlock&);
using SendCommandFn = bool (*)(std::uint32_t command, const foundation::Value* options);
using GetPidFn = void (*)(Queue*, const PidBlock&);
using GetClientFn = void (*)(Queue*, const ObjectBlock&);
using SetElapsedTimeFn = void (*)(double seconds);

inline constexpr const char* kInfoDidChange = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
inline constexpr const char* kIsPlayingDidChange =
    "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";
inline constexpr const char* kApplicationDidChange = "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";

}  // namespace mediaremote
