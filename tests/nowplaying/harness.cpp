/*
 * Builds a throwaway system directory, runs a program against it and collects the lines it prints.
 * A test creates a SystemRoot, whose environment() tells the child where the directory, the
 * scenario and the record file are, and hands it to runHelper or runHost, which return a Child. A
 * reader thread in Child splits standard output into parsed lines; m_mutex guards those lines, the
 * output descriptor and the end flag, and m_changed wakes waiting callers. The usual order is
 * writeScenario, start, closeStdin, wait, lines. The remaining functions make the PNG, base64 and
 * digest values that scenarios and expectations need.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vnp_test {

double wallMillis() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// These paths come from macros that the build has to define as string literals.
std::string programPath() { return VNP_PROGRAM; }
std::string hostPath() { return VNP_HOST; }
std::string libraryPath() { return VNP_LIBRARY; }
std::string standinPath(const std::string& variant) { return std::string(VNP_STANDIN_DIR) + "/" + variant + ".so"; }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vnp-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    char* made = mkdtemp(pattern.data());
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw, which matters in a destructor; a failed
    // removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, so records() gives an empty list before
// anything has been recorded.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

SystemRoot::SystemRoot(const std::string& variant) : m_root(m_dir.path() + "/root") {
    std::string framework = m_root + "/System/Library/PrivateFrameworks/MediaRemote.framework";
    makeDirs(m_root + "/Applications");
    if (variant.empty())
        return;
    makeDirs(framework);
    if (variant == "notALibrary") {
        writeFile(framework + "/MediaRemote", "not a shared library");
        return;
    }
    std::filesystem::copy_file(standinPath(variant), framework + "/MediaRemote");
}

void SystemRoot::writeScenario(const json& scenario) const { writeFile(scenarioPath(), scenario.dump()); }

// Reads the file afresh on each call. Parsing does not throw: a malformed line is kept as a
// discarded value.
std::vector<json> SystemRoot::records() const {
    std::vector<json> result;
    std::istringstream in(readFile(recordPath()));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            result.push_back(json::parse(line, nullptr, false));
    return result;
}

std::vector<json> SystemRoot::records(const std::string& call) const {
    std::vector<json> result;
    for (auto& r : records())
        if (r.value("call", "") == call)
            result.push_back(r);
    return result;
}

// Writes a bundle with its Info.plist. An iconWidth of 0 leaves out both the icon file and its
// key, and an empty displayName leaves out that key. The names go into the XML unescaped, so they
// must not contain characters such as & or <.
std::string SystemRoot::addApplication(const std::string& name, const std::string& bundleId, int iconWidth, int iconHeight,
                                       const std::string& displayName) const {
    std::string bundle = m_root + "/Applications/" + name + ".app";
    makeDirs(bundle + "/Contents/MacOS");
    makeDirs(bundle + "/Contents/Resources");
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "  <key>CFBundleIdentifier</key>\n  <string>" + bundleId + "</string>\n"
                        "  <key>CFBundleName</key>\n  <string>" + name + "</string>\n";
    if (!displayName.empty())
        plist += "  <key>CFBundleDisplayName</key>\n  <string>" + displayName + "</string>\n";
    if (iconWidth > 0) {
        plist += "  <key>CFBundleIconFile</key>\n  <string>AppIcon</string>\n";
        writeFile(bundle + "/Contents/Resources/AppIcon.png", makePng(iconWidth, iconHeight));
    }
    plist += "</dict>\n</plist>\n";
    writeFile(bundle + "/Contents/Info.plist", plist);
    return bundle;
}

std::map<std::string, std::string> SystemRoot::environment() const {
    return {{"MACOS_SYSTEM_ROOT", m_root},
            {"VELDRA_STANDIN_SCENARIO", scenarioPath()},
            {"VELDRA_STANDIN_RECORD", recordPath()}};
}

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& extraEnv) {
    int in[2], out[2];
    // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copies made on 0
    // and 1. If it inherited the write end of its own input, closeStdin() would never give it an
    // end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Splits at the first equals sign, since a value may contain more of them.
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // A mode set in the tester's own shell must not steer the child; extraEnv can still set it,
    // because it is applied afterwards.
    env.erase("VELDRA_NOWPLAYING_MODE");
    for (const auto& [k, v] : extraEnv) {
        // This marker value removes a variable, which an empty string could not express.
        if (v == "\x01unset")
            env.erase(k);
        else
            env[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    // The pointers refer into envStrings and argv, so both must be complete by now: a vector that
    // grew later could move its strings. Each list ends with a null pointer, as posix_spawn
    // requires.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    m_started = Clock::now();
    // Takes args[0] as a path without searching PATH, and returns the error number instead of
    // setting errno.
    int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept out[1], the reader would not see the end of
    // output when the child exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0)
        throw std::runtime_error("spawn failed");
    m_stdin = in[1];
    m_stdout = out[0];
    // Started last, because the thread reads m_stdout as soon as it runs.
    m_reader = std::thread([this] { readLoop(); });
}

// Kills and reaps a child that nobody waited for, then closes the pipes. With m_stdout at -1 the
// reader leaves its loop after its current poll at the latest, so the join ends.
Child::~Child() {
    if (!m_waited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status;
        waitpid(m_pid, &status, 0);
    }
    closeStdin();
    closeStdout();
    if (m_reader.joinable())
        m_reader.join();
}

void Child::readLoop() {
    std::string pending;
    char buffer[65536];
    for (;;) {
        int fd;
        {
            // Fetched anew in each round, since closeStdout() may set it to -1 from another
            // thread.
            std::lock_guard lock(m_mutex);
            fd = m_stdout;
        }
        if (fd < 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit makes the loop come back to check the descriptor even when the child
        // prints nothing.
        int ready = ::poll(&p, 1, 50);
        if (ready == 0)
            continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        // Takes out each complete line and keeps the rest: after "a\nb" the line "a" is stored and
        // "b" waits for more input. The times are those of arrival here, not of writing in the
        // child.
        while ((nl = pending.find('\n')) != std::string::npos) {
            Line line{pending.substr(0, nl), json(), Clock::now(), wallMillis()};
            line.value = json::parse(line.text, nullptr, false);
            pending.erase(0, nl + 1);
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
            m_changed.notify_all();
        }
    }
    std::lock_guard lock(m_mutex);
    // Output that ended without a line feed is still kept as a last line.
    if (!pending.empty())
        m_lines.push_back(Line{pending, json::parse(pending, nullptr, false), Clock::now(), wallMillis()});
    m_eof = true;
    m_changed.notify_all();
}

// Repeats because write may accept only part of the text. After closeStdin(), or once a write
// fails, the remaining text is dropped without a report.
void Child::writeStdin(const std::string& text) {
    if (m_stdin < 0)
        return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(m_stdin, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Child::closeStdin() {
    if (m_stdin >= 0)
        close(m_stdin);
    // Marks the descriptor as closed, so a second call, such as the destructor's, does not close a
    // number that may have been reused.
    m_stdin = -1;
}

void Child::closeStdout() {
    std::lock_guard lock(m_mutex);
    if (m_stdout >= 0)
        close(m_stdout);
    m_stdout = -1;
}

void Child::signal(int signalNumber) { ::kill(m_pid, signalNumber); }

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// A child that outlasts the timeout is killed and gives -1. The result is stored, and later calls
// return it without waiting.
int Child::wait(std::chrono::milliseconds timeout) {
    if (m_waited)
        return m_status;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_waited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the reader drain what the child wrote before it ended.
            if (m_reader.joinable()) {
                std::unique_lock lock(m_mutex);
                // Bounded to two seconds, because another process that holds the pipe open could
                // delay the end of file.
                m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return m_eof || m_stdout < 0; });
            }
            return m_status;
        }
        if (Clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_waited = true;
            m_status = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns the index of the first line at or after from that satisfies pred; passing that index
// plus one as the next from continues the search. pred runs with m_mutex held, so the reader
// cannot add lines meanwhile.
std::optional<size_t> Child::waitFor(const std::function<bool(const Line&)>& pred, std::chrono::milliseconds timeout,
                                     size_t from) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    size_t checked = from;
    for (;;) {
        for (; checked < m_lines.size(); ++checked)
            if (pred(m_lines[checked]))
                return checked;
        // Checked only after all stored lines were tried, so a match in the last output still
        // counts, and an ended child does not use up the timeout.
        if (m_eof)
            return std::nullopt;
        // Gives up only if no line arrived together with the timeout; otherwise the new lines are
        // tried once more.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && checked >= m_lines.size())
            return std::nullopt;
    }
}

std::optional<size_t> Child::waitForType(const std::string& type, std::chrono::milliseconds timeout, size_t from) {
    // The is_object() test comes first because value() throws on anything else, including a line
    // that did not parse.
    return waitFor([&](const Line& l) { return l.value.is_object() && l.value.value("type", "") == type; }, timeout, from);
}

// Returns a copy, which the caller can go through while the reader keeps adding lines.
std::vector<Line> Child::lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> Child::types() {
    std::vector<std::string> result;
    for (const auto& l : lines())
        result.push_back(l.value.is_object() ? l.value.value("type", "?") : "<not json>");
    return result;
}

std::map<std::string, std::string> withoutLeakCheck(std::map<std::string, std::string> env) {
    // In sanitizer builds, LeakSanitizer's exit-time scan crashes on the dynamic thread-local
    // storage of a library loaded with dlopen (the host's case); the program itself keeps it.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    // Starts from this process's own setting, so an ASAN_OPTIONS already in env is replaced. The
    // added option stands last, so it overrides an earlier detect_leaks.
    std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
    env["ASAN_OPTIONS"] = options + "detect_leaks=0";
    return env;
}

std::unique_ptr<Child> runHelper(const SystemRoot& root, const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env) {
    std::vector<std::string> argv{programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto merged = root.environment();
    // The caller's variables win over those of the root.
    for (auto& [k, v] : env)
        merged[k] = v;
    return std::make_unique<Child>(argv, merged);
}

std::unique_ptr<Child> runHost(const SystemRoot& root, std::map<std::string, std::string> env) {
    auto merged = root.environment();
    for (auto& [k, v] : env)
        merged[k] = v;
    return std::make_unique<Child>(std::vector<std::string>{hostPath(), libraryPath()}, withoutLeakCheck(merged));
}

// Fills the picture with one colour given as 0xRRGGBBAA, so 0xff0000ff is opaque red.
std::string makePng(int width, int height, unsigned rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<unsigned char>(rgba >> 24);
        pixels[i + 1] = static_cast<unsigned char>(rgba >> 16);
        pixels[i + 2] = static_cast<unsigned char>(rgba >> 8);
        pixels[i + 3] = static_cast<unsigned char>(rgba);
    }
    png_alloc_size_t size = 0;
    // Asks for the needed size first; the write below then updates size to the bytes used, and the
    // string is cut to it.
    png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Six bytes need 4 * 2 + 1 = 9, and the resize then leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Returns an empty string for text that does not decode. EVP_DecodeBlock counts padding as zero
// bytes, so one byte is taken off for each "=" at the end: "TQ==" decodes to 3 and leaves 1.
std::string unbase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t length = static_cast<size_t>(n);
    if (!text.empty() && text.back() == '=') --length;
    if (text.size() > 1 && text[text.size() - 2] == '=') --length;
    out.resize(length);
    return out;
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    // Two hex digits and the terminating NUL. The 20 bytes of a SHA-1 digest give 40 characters.
    char piece[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(piece, sizeof piece, "%02x", digest[i]);
        hex += piece;
    }
    return hex;
}

// The title argument replaces any title already in extra, which is the function's own copy.
json makeInfo(const std::string& title, json extra) {
    extra["kMRMediaRemoteNowPlayingInfoTitle"] = title;
    return extra;
}

}  // namespace vnp_test
