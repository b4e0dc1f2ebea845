// A stand-in for the MediaRemote framework on Linux, driven by a scenario file so that tests
// can run the now-playing helper end to end.
//
// The scenario is a JSON document named by VELDRA_STANDIN_SCENARIO:
//   "info"      the now-playing info dictionary (a value, see below) or null
//   "playing"   the playing flag;  "pid" the process id;  "client" the client object or null
//   "delays"    per query ("info", "playing", "pid", "client"): milliseconds before the
//               answer, -1 for an answer that never comes
//   "sendResult" what the send-command function returns (default true)
//   "events"    [{"at": ms after registration, "info"/"playing"/"pid"/"client": new values,
//               "post": [notification names]}], run on the stand-in's own thread
//   "commands"  {"<command number>": an event applied when that command is sent}
//   "seekMovesElapsed" (default true): a seek sets ElapsedTime and Timestamp in "info"
// Values: strings, arrays, null as they stand; JSON numbers and booleans are boxed numbers;
// an object with one "$" key is typed: {"$double": x}, {"$int": n}, {"$date": seconds since
// 1970}, {"$dateAgo": seconds before the scenario was loaded}, {"$bytes": base64},
// {"$bytesFile": path}, {"$object": {property: value}} (answers key-value coding),
// {"$opaque": true}, {"$entries": [[key, value], ...]} (a dictionary with any keys); any other
// object is a dictionary with text keys.
//
// Every call is appended as a JSON line to the file named by VELDRA_STANDIN_RECORD, with "t",
// the wall-clock time in milliseconds since 1970.
//
// Installing it: copy the built library to
// "$MACOS_SYSTEM_ROOT/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote".
// demo_scenario.json beside this file is a ready-made scenario (a playing track with artwork,
// a pause after one second, and a second track on the "next" command).
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "mediaremote_abi.h"
#include "platform/crypto.h"

namespace {

using json = nlohmann::json;
using foundation::Value;

double nowMillis() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

struct Scenario {
    std::mutex mutex;
    double loadedAt = nowMillis();
    std::optional<Value> info;
    bool playing = false;
    std::int32_t pid = -1;
    std::optional<Value> client;
    int delayInfo = 0, delayPlaying = 0, delayPid = 0, delayClient = 0;
    bool sendResult = true;
    bool seekMovesElapsed = true;
    json events = json::array();
    json commands = json::object();
    bool registered = false;
    platform::NotificationPoster* center = nullptr;
    int recordFd = -1;
};

Value toValue(const json& j, double loadedAtMs);

std::optional<Value> optionalValue(const json& j, double loadedAtMs) {
    if (j.is_null())
        return std::nullopt;
    return toValue(j, loadedAtMs);
}

Value toValue(const json& j, double loadedAtMs) {
    switch (j.type()) {
    case json::value_t::null: return Value::null();
    case json::value_t::boolean: return Value::boxedBool(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return Value::boxed(j.get<std::int64_t>());
    case json::value_t::number_float: return Value::boxed(j.get<double>());
    case json::value_t::string: return Value::text(j.get<std::string>());
    case json::value_t::array: {
        std::vector<Value> items;
        for (const auto& item : j)
            items.push_back(toValue(item, loadedAtMs));
        return Value::array(std::move(items));
    }
    default: break;
    }
    if (j.size() == 1 && j.begin().key().starts_with("$")) {
        const std::string& tag = j.begin().key();
        const json& v = j.begin().value();
        if (tag == "$double") return Value::real(v.get<double>());
        if (tag == "$int") return Value::integer(v.get<std::int64_t>());
        if (tag == "$date") return Value::date(v.get<double>());
        if (tag == "$dateAgo") return Value::date(loadedAtMs / 1000.0 - v.get<double>());
        if (tag == "$bytes") {
            std::string data;
            crypto::base64Decode(v.get<std::string>(), &data);
            return Value::bytes(std::move(data));
        }
        if (tag == "$bytesFile") {
            std::ifstream in(v.get<std::string>(), std::ios::binary);
            std::ostringstream out;
            out << in.rdbuf();
            return Value::bytes(out.str());
        }
        if (tag == "$object") {
            Value::Entries properties;
            for (const auto& [key, value] : v.items())
                properties.emplace_back(Value::text(key), toValue(value, loadedAtMs));
            return Value::object("MRClient", std::move(properties));
        }
        if (tag == "$opaque") return Value::opaque();
        if (tag == "$entries") {
            Value::Entries entries;
            for (const auto& pair : v)
                entries.emplace_back(toValue(pair.at(0), loadedAtMs), toValue(pair.at(1), loadedAtMs));
            return Value::dictionary(std::move(entries));
        }
    }
    Value::Entries entries;
    for (const auto& [key, value] : j.items())
        entries.emplace_back(Value::text(key), toValue(value, loadedAtMs));
    return Value::dictionary(std::move(entries));
}

void record(Scenario& s, json line) {
    if (s.recordFd < 0)
        return;
    line["t"] = nowMillis();
    std::string text = line.dump() + "\n";
    // One write per line on an O_APPEND descriptor keeps lines whole.
    [[maybe_unused]] ssize_t n = ::write(s.recordFd, text.data(), text.size());
}

// Applies an event's changes (the caller holds the mutex); returns the names to post.
std::vector<std::string> applyLocked(Scenario& s, const json& event) {
    if (event.contains("info")) s.info = optionalValue(event["info"], s.loadedAt);
    if (event.contains("playing")) s.playing = event["playing"].get<bool>();
    if (event.contains("pid")) s.pid = event["pid"].get<std::int32_t>();
    if (event.contains("client")) s.client = optionalValue(event["client"], s.loadedAt);
    std::vector<std::string> names;
    if (event.contains("post"))
        for (const auto& name : event["post"])
            names.push_back(name.get<std::string>());
    return names;
}

void post(Scenario& s, const std::vector<std::string>& names) {
    platform::NotificationPoster* center;
    {
        std::lock_guard lock(s.mutex);
        center = s.registered ? s.center : nullptr;
    }
    for (const auto& name : names) {
        record(s, {{"call", "post"}, {"name", name}, {"delivered", center != nullptr}});
        if (center)
            center->post(name);
    }
}

Scenario& scenario() {
    // Leaked on purpose: the helper ends with exit() while our threads may still run.
    static Scenario* s = [] {
        auto* created = new Scenario;
        if (const char* path = std::getenv("VELDRA_STANDIN_RECORD"))
            created->recordFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const char* path = std::getenv("VELDRA_STANDIN_SCENARIO");
        if (path == nullptr)
            return created;
        std::ifstream in(path);
        json doc = json::parse(in, nullptr, false);
        if (!doc.is_object())
            return created;
        double at = created->loadedAt;
        if (doc.contains("info")) created->info = optionalValue(doc["info"], at);
        created->playing = doc.value("playing", false);
        created->pid = doc.value("pid", -1);
        if (doc.contains("client")) created->client = optionalValue(doc["client"], at);
        if (doc.contains("delays")) {
            const json& d = doc["delays"];
            created->delayInfo = d.value("info", 0);
            created->delayPlaying = d.value("playing", 0);
            created->delayPid = d.value("pid", 0);
            created->delayClient = d.value("client", 0);
        }
        created->sendResult = doc.value("sendResult", true);
        created->seekMovesElapsed = doc.value("seekMovesElapsed", true);
        if (doc.contains("events")) created->events = doc["events"];
        if (doc.contains("commands")) created->commands = doc["commands"];
        return created;
    }();
    return *s;
}

// Answers on the caller's queue after `delayMs`, or never when it is negative.
void answer(mediaremote::Queue* queue, int delayMs, std::function<void()> reply) {
    if (delayMs < 0)
        return;
    if (delayMs == 0) {
        queue->async(std::move(reply));
        return;
    }
    std::thread([queue, delayMs, reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        queue->async(std::move(reply));
    }).detach();
}

}  // namespace

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT void veldra_framework_link(const platform::SystemLinkage* linkage) {
    Scenario& s = scenario();
    std::lock_guard lock(s.mutex);
    s.center = linkage->defaultCenter;
}

STANDIN_EXPORT void MRMediaRemoteGetNowPlayingInfo(mediaremote::Queue* queue, const mediaremote::InfoBlock& block) {
    Scenario& s = scenario();
    record(s, {{"call", "getInfo"}});
    std::lock_guard lock(s.mutex);
    answer(queue, s.delayInfo, [block, info = s.info] { block(info ? &*info : nullptr); });
}

STANDIN_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(mediaremote::Queue*) {
    Scenario& s = scenario();
    record(s, {{"call", "register"}});
    json events;
    {
        std::lock_guard lock(s.mutex);
        if (s.registered)
            return;
        s.registered = true;
        events = s.events;
    }
    std::thread([events] {
        auto start = std::chrono::steady_clock::now();
        for (const auto& event : events) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(event.value("at", 0)));
            Scenario& sc = scenario();
            std::vector<std::string> names;
            {
                std::lock_guard lock(sc.mutex);
                names = applyLocked(sc, event);
            }
            post(sc, names);
        }
    }).detach();
}

STANDIN_EXPORT void MRMediaRemoteGetNowPlayingApplicationIsPlaying(mediaremote::Queue* queue,
                                                                   const mediaremote::BoolBlock& block) {
    Scenario& s = scenario();
    record(s, {{"call", "isPlaying"}});
    std::lock_guard lock(s.mutex);
    answer(queue, s.delayPlaying, [block, playing = s.playing] { block(playing); });
}

#ifndef STANDIN_OMIT_SEND
STANDIN_EXPORT bool MRMediaRemoteSendCommand(std::uint32_t command, const foundation::Value* options) {
    Scenario& s = scenario();
    record(s, {{"call", "send"}, {"command", command}, {"options", options == nullptr ? json(nullptr) : json("present")}});
    std::vector<std::string> names;
    bool result;
    {
        std::lock_guard lock(s.mutex);
        result = s.sendResult;
        std::string key = std::to_string(command);
        if (s.commands.contains(key))
            names = applyLocked(s, s.commands[key]);
    }
    post(s, names);
    return result;
}
#endif

#ifndef STANDIN_OMIT_OPTIONAL
STANDIN_EXPORT void MRMediaRemoteGetNowPlayingApplicationPID(mediaremote::Queue* queue, const mediaremote::PidBlock& block) {
    Scenario& s = scenario();
    record(s, {{"call", "getPID"}});
    std::lock_guard lock(s.mutex);
    answer(queue, s.delayPid, [block, pid = s.pid] { block(pid); });
}

STANDIN_EXPORT void MRMediaRemoteGetNowPlayingClient(mediaremote::Queue* queue, const mediaremote::ObjectBlock& block) {
    Scenario& s = scenario();
    record(s, {{"call", "getClient"}});
    std::lock_guard lock(s.mutex);
    answer(queue, s.delayClient, [block, client = s.client] { block(client ? &*client : nullptr); });
}

STANDIN_EXPORT void MRMediaRemoteSetElapsedTime(double seconds) {
    Scenario& s = scenario();
    record(s, {{"call", "setElapsed"}, {"position", seconds}});
    std::lock_guard lock(s.mutex);
    if (!s.seekMovesElapsed || !s.info || s.info->kind() != Value::Kind::Dictionary)
        return;
    Value::Entries entries;
    for (const auto& entry : s.info->entries()) {
        const std::string& key = entry.first.textValue();
        if (key == "kMRMediaRemoteNowPlayingInfoElapsedTime" || key == "kMRMediaRemoteNowPlayingInfoTimestamp")
            continue;
        entries.push_back(entry);
    }
    entries.emplace_back(Value::text("kMRMediaRemoteNowPlayingInfoElapsedTime"), Value::real(seconds));
    entries.emplace_back(Value::text("kMRMediaRemoteNowPlayingInfoTimestamp"), Value::date(nowMillis() / 1000.0));
    s.info = Value::dictionary(std::move(entries));
}
#endif
