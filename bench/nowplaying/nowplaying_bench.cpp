// Measures the now-playing helper against the stand-in framework:
//  1. CPU time (user + system) of veldra-nowplaying in stream mode left idle for N seconds
//     (default 60) after start-up, once with nothing playing and once with an unchanging playing
//     item, beside `sleep` as the do-nothing baseline measured the same way in the same run;
//  2. the delay from a posted change notification to the state line it causes (the debounce
//     is 150 ms, so 150 ms plus the read and write).
// Usage: nowplaying_bench [idle-seconds] [notifications]
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

double wallMillis() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

struct Spawned {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto& [k, v] : extra)
        env.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Spawned s;
    if (posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    s.in = in[1];
    s.out = out[0];
    return s;
}

// Reads lines until end of output; each with its arrival time.
std::vector<std::pair<double, std::string>> drain(int fd) {
    std::vector<std::pair<double, std::string>> lines;
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        double at = wallMillis();
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines.emplace_back(at, pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    return lines;
}


struct Setup {
    fs::path dir;
    std::map<std::string, std::string> env;
};

Setup makeRoot(const json& scenario) {
    char pattern[] = "/tmp/vnp-bench-XXXXXX";
    Setup s;
    s.dir = mkdtemp(pattern);
    fs::path framework = s.dir / "root/System/Library/PrivateFrameworks/MediaRemote.framework";
    fs::create_directories(framework);
    fs::copy_file(VNP_STANDIN, framework / "MediaRemote");
    std::ofstream(s.dir / "scenario.json") << scenario.dump();
    s.env = {{"MACOS_SYSTEM_ROOT", (s.dir / "root").string()},
             {"VELDRA_STANDIN_SCENARIO", (s.dir / "scenario.json").string()},
             {"VELDRA_STANDIN_RECORD", (s.dir / "record.jsonl").string()}};
    return s;
}

// CPU seconds (user + system) a process has used so far, from /proc/<pid>/stat.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time over `seconds` of idling, measured after start-up: from one second after the first
// output (or after two seconds without any, as for the baseline) to just before the end.
double idleCpu(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int seconds,
               bool closeInput) {
    Spawned s = spawn(argv, env);
    std::promise<void> firstOutput;
    std::thread reader([fd = s.out, &firstOutput] {
        char buffer[65536];
        bool first = true;
        while (read(fd, buffer, sizeof buffer) > 0) {
            if (first)
                firstOutput.set_value();
            first = false;
        }
        if (first)
            firstOutput.set_value();
    });
    firstOutput.get_future().wait_for(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = cpuSecondsOf(s.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double after = cpuSecondsOf(s.pid);
    if (closeInput)
        close(s.in);
    else
        kill(s.pid, SIGTERM);
    int status = 0;
    waitpid(s.pid, &status, 0);
    if (!closeInput)
        close(s.in);
    reader.join();
    close(s.out);
    return after - before;
}

}  // namespace

int main(int argc, char** argv) {
    int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    int notifications = argc > 2 ? std::atoi(argv[2]) : 20;

    json title = {{"kMRMediaRemoteNowPlayingInfoTitle", "Song"},
                  {"kMRMediaRemoteNowPlayingInfoElapsedTime", {{"$double", 10.0}}},
                  {"kMRMediaRemoteNowPlayingInfoTimestamp", {{"$dateAgo", 0}}},
                  {"kMRMediaRemoteNowPlayingInfoDuration", 3600}};

    std::printf("idle stream mode, %d s (CPU time = user + system)\n", idleSeconds);
    std::thread baseline([&] {
        double cpu = idleCpu({"/bin/sleep", std::to_string(idleSeconds + 10)}, {}, idleSeconds, false);
        std::printf("  sleep %d (baseline):        %.3f s CPU\n", idleSeconds, cpu);
    });
    Setup nothing = makeRoot({{"info", nullptr}});
    Setup playing = makeRoot({{"info", title}, {"playing", true}});
    double cpuNothing = 0, cpuPlaying = 0;
    std::thread a([&] { cpuNothing = idleCpu({VNP_PROGRAM}, nothing.env, idleSeconds, true); });
    std::thread b([&] { cpuPlaying = idleCpu({VNP_PROGRAM}, playing.env, idleSeconds, true); });
    a.join();
    b.join();
    baseline.join();
    std::printf("  helper, nothing playing:      %.3f s CPU (%.3f%% of one core)\n", cpuNothing, 100 * cpuNothing / idleSeconds);
    std::printf("  helper, unchanged item:       %.3f s CPU (%.3f%% of one core)\n", cpuPlaying, 100 * cpuPlaying / idleSeconds);

    // Notification to state line: every 500 ms a new title is posted, placed so that no 2 s
    // resync falls inside a debounce window (a resync would report the change early).
    json events = json::array();
    for (int i = 1; i <= notifications; ++i) {
        json info = title;
        info["kMRMediaRemoteNowPlayingInfoTitle"] = "Song " + std::to_string(i);
        events.push_back({{"at", 500 * i + 250}, {"info", info}, {"post", {"kMRMediaRemoteNowPlayingInfoDidChangeNotification"}}});
    }
    Setup changing = makeRoot({{"info", title}, {"playing", true}, {"events", events}});
    Spawned s = spawn({VNP_PROGRAM}, changing.env);
    std::vector<std::pair<double, std::string>> lines;
    std::thread reader([&] { lines = drain(s.out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * notifications + 1000));
    close(s.in);
    int status = 0;
    waitpid(s.pid, &status, 0);
    reader.join();

    std::map<std::string, double> posted;  // title -> post time
    {
        std::ifstream record(changing.dir / "record.jsonl");
        std::vector<double> postTimes;
        for (std::string line; std::getline(record, line);) {
            json r = json::parse(line, nullptr, false);
            if (r.value("call", "") == "post")
                postTimes.push_back(r["t"]);
        }
        for (size_t i = 0; i < postTimes.size(); ++i)
            posted["Song " + std::to_string(i + 1)] = postTimes[i];
    }
    std::vector<double> delays;
    for (const auto& [at, text] : lines) {
        json line = json::parse(text, nullptr, false);
        if (!line.is_object() || line.value("type", "") != "state")
            continue;
        auto it = posted.find(line["track"]["title"].get<std::string>());
        if (it != posted.end())
            delays.push_back(at - it->second);
    }
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        std::printf("notification to state line: no samples\n");
        return 1;
    }
    std::printf("notification to state line, %zu samples: min %.1f ms, median %.1f ms, max %.1f ms\n", delays.size(),
                delays.front(), delays[delays.size() / 2], delays.back());
    for (const auto& dir : {nothing.dir, playing.dir, changing.dir})
        fs::remove_all(dir);
    return 0;
}
