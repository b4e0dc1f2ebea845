// End-to-end harness for the now-playing helper: a fake system root holding the stand-in
// MediaRemote framework, a scenario file for it, and the helper run as a child process whose
// standard output lines are collected with their arrival times.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vnp_test {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double wallMillis();

// Paths of the built programs and stand-in binaries.
std::string programPath();
std::string hostPath();
std::string libraryPath();
std::string standinPath(const std::string& variant = "MediaRemoteStandin");

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);

// A system root with the framework folder and, optionally, the stand-in inside it.
class SystemRoot {
public:
    // `variant` empty: no framework at all; "notALibrary": a framework whose binary cannot load.
    explicit SystemRoot(const std::string& variant = "MediaRemoteStandin");
    const std::string& root() const { return m_root; }
    std::string scenarioPath() const { return m_dir.path() + "/scenario.json"; }
    std::string recordPath() const { return m_dir.path() + "/record.jsonl"; }
    void writeScenario(const json& scenario) const;
    // The calls the stand-in recorded so far.
    std::vector<json> records() const;
    std::vector<json> records(const std::string& call) const;
    // Makes "<root>/Applications/<name>.app" with an Info.plist and, when given, a PNG icon
    // of width × height; returns the bundle path.
    std::string addApplication(const std::string& name, const std::string& bundleId, int iconWidth = 0, int iconHeight = 0,
                               const std::string& displayName = "") const;
    // Environment for a child: the root, the scenario and the record file.
    std::map<std::string, std::string> environment() const;

private:
    TempDir m_dir;
    std::string m_root;
};

struct Line {
    std::string text;
    json value;          // discarded when the text is not JSON
    Clock::time_point at;
    double wallMs;
};

class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& extraEnv);
    ~Child();

    pid_t pid() const { return m_pid; }
    void writeStdin(const std::string& text);
    void closeStdin();
    // Closes our end of the child's standard output (the child's writes then fail).
    void closeStdout();
    void signal(int signalNumber);
    // Waits for the child to end; its exit status, or -1 on timeout (the child is then killed),
    // or 128 + signal when it was killed by a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Waits until a line satisfies `pred`; returns its index.
    std::optional<size_t> waitFor(const std::function<bool(const Line&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), size_t from = 0);
    std::optional<size_t> waitForType(const std::string& type, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                      size_t from = 0);
    std::vector<Line> lines();
    std::vector<std::string> types();
    Clock::time_point started() const { return m_started; }

private:
    void readLoop();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_waited = false;
    int m_status = -1;
    Clock::time_point m_started;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    bool m_eof = false;
};

// Runs veldra-nowplaying with `args` (or the host with the library when `viaLibrary`).
std::unique_ptr<Child> runHelper(const SystemRoot& root, const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env = {});
// `env` with leak checking turned off, for children that host the library.
std::map<std::string, std::string> withoutLeakCheck(std::map<std::string, std::string> env);
std::unique_ptr<Child> runHost(const SystemRoot& root, std::map<std::string, std::string> env = {});

// A PNG of the given size, solid colour.
std::string makePng(int width, int height, unsigned rgba = 0xff0000ffu);
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
std::string sha1Hex(const std::string& bytes);

// An info dictionary with a title and the other keys given.
json makeInfo(const std::string& title, json extra = json::object());

}  // namespace vnp_test
