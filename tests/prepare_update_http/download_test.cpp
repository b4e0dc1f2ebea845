// Downloads against the real test server on loopback: the policy on every hop, redirects,
// statuses, body framing, TLS trust, the deadline and cancellation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extractor/prepare_update_http/fetch.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace {

using base::Error;
using nlohmann::json;
using testing_support::UpdateServer;

// Byte i of a generated body is i % 251, as the server makes it.
std::string generated(std::size_t size) {
    std::string out(size, '\0');
    // The period of 251 does not divide the usual buffer sizes: 4096 % 251 is 80, so a lost or
    // repeated 4096-byte block shifts the bytes after it by 80 and the comparison fails.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(i % 251);
    return out;
}

// Reads the body into memory, or only its first `limit` bytes, and can fail on purpose.
struct MemoryConsumer {
    std::string body;
    // Shows whether the fetch got as far as handing over a body; zero means it was refused
    // earlier.
    int calls = 0;
    std::size_t limit = SIZE_MAX;
    // When set, it replaces both a clean finish and an error from the reader.
    std::optional<Error> failWith;

    base::Result<void> consume(platform::ByteReader& reader) {
        ++calls;
        std::vector<std::uint8_t> buffer(4096);
        // Testing the limit here means a read is never asked for zero bytes, so a count of zero
        // below can only be the end of the body. With a limit of 10 the first read asks for at
        // most 10 bytes and the loop then ends.
        while (body.size() < limit) {
            auto n = reader.read(std::span(buffer).first(std::min(buffer.size(), limit - body.size())));
            // Reporting failWith in place of the reader's error hides the real cause on purpose,
            // so a test can see whether the fetch still finds it.
            if (!n)
                return failWith ? base::fail(*failWith) : base::fail(n.error());
            if (*n == 0)
                break;
            body.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        // Reached at the end of the body or at the limit, so a consumer can also fail although its
        // reads went well.
        if (failWith)
            return base::fail(*failWith);
        return base::ok();
    }
};

// Turns a result into text, so the tables can hold "success" and error names in one column and a
// mismatch prints readably.
std::string errorName(const base::Result<void>& result) {
    return result ? std::string("success") : std::string(base::name(result.error()));
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the connection and then
// nothing ever answers, so a TLS handshake stalls.
class SilentListener {
public:
    SilentListener() {
        // Close-on-exec keeps the descriptor out of child programs that a test starts while the
        // listener is open.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still zero at bind, so the kernel picks a free one and getsockname reads it
        // back into the same structure. The conditions run left to right and stop at the first
        // failure, so no call is made on a socket that was not created.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        // The kernel stores the port in network byte order; without the conversion the origin
        // would name another port on a little-endian machine.
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The scheme is https although nothing here speaks TLS: the client sends its first handshake
    // message and waits for a reply.
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A child program's run, watched: it is killed when its resident memory passes a bound or it
// outlives a time limit, so a runaway child fails the test instead of the machine.
struct ChildRun {
    int exitStatus = -1;  // -1 when it did not exit by itself
    // Empty unless the watcher decided to end the child. Tests compare it first, as it explains an
    // exit status of -1.
    std::string killedFor;
    long peakResidentKib = 0;
};

// Returns the current resident size, or 0 when the status cannot be read or has no such line, as
// for a child that has exited but is not yet reaped. Zero is never above a bound, so that moment
// does not count as a runaway.
long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is 6 characters long; atol skips the blanks after it and stops at the unit, so
        // "VmRSS:   1234 kB" gives 1234.
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Starts the program, polls it until it has ended, and returns only once it is reaped. The first
// argument must be a path, because posix_spawn does not search PATH. Standard output goes to the
// given file, while standard error stays that of the test.
ChildRun runWatched(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
                    const std::string& stdoutPath, long residentLimitKib, std::chrono::seconds timeLimit) {
    // The extra entries come first, and an inherited variable is added only if no extra one sets
    // the same name, so the child does not see two values for it.
    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& extra) {
            // The equals sign must follow the name directly: an extra "PATHS=x" starts with PATH
            // but does not replace PATH.
            return extra.starts_with(name) && extra.size() > name.size() && extra[name.size()] == '=';
        });
        if (!replaced)
            environment.emplace_back(*entry);
    }
    // Both arrays point into the strings of the two vectors, so the environment has to be complete
    // before this point. Adding an entry later could move the strings and leave the pointers
    // dangling.
    std::vector<char*> argv, envp;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The child finds the end of each array by its null pointer, as no count is passed.
    argv.push_back(nullptr);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating matters because tests reuse one output file for several runs; leftovers of a
    // longer earlier output would spoil the exact comparison.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ChildRun run;
    auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so zero is the only success. The file actions
    // are needed just for this call and are released on either outcome.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << arguments[0];
        return run;
    }
    for (;;) {
        int status = 0;
        rusage usage{};
        // WNOHANG makes the call return 0 while the child still runs, which lets the loop look at
        // memory and time in between. Once it returns the pid, the child is reaped and the usage
        // belongs to that child alone.
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            run.peakResidentKib = usage.ru_maxrss;
            // The child may exit by itself between being marked and being killed. Its status is
            // then dropped, so a result never holds both a reason for killing and an exit code.
            if (WIFEXITED(status) && run.killedFor.empty())
                run.exitStatus = WEXITSTATUS(status);
            return run;
        }
        // After the kill the loop goes on without new checks, until wait4 collects the child.
        // Returning at once would leave a zombie and no peak figure.
        if (run.killedFor.empty()) {
            if (residentKib(pid) > residentLimitKib)
                run.killedFor = "resident memory above the bound";
            else if (std::chrono::steady_clock::now() - started > timeLimit)
                run.killedFor = "time limit";
            // The pid cannot have passed to another process yet, because the child has not been
            // reaped.
            if (!run.killedFor.empty())
                ::kill(pid, SIGKILL);
        }
        // A short memory spike can fall between two looks, 20 ms apart. The peak reported by the
        // kernel at the end still includes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Every test gets its own fixture and so its own server, which lets the tests count logged
// requests from zero. The settings for trust and proxies go through environment variables, which
// belong to the whole process, so these tests cannot share it with others running at the same
// time.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs against
        // a server that did not start.
        ASSERT_TRUE(server.running());
        ::setenv("MACOS_SYSTEM_ROOT", server.systemRoot().c_str(), 1);
        // Proxies named by the environment must not be used: each of these would fail the request.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::setenv(name, "http://127.0.0.1:9", 1);
    }
    void TearDown() override { ::unsetenv("MACOS_SYSTEM_ROOT"); }

    // Fills in the memory resource and, unless a test passes its own, the process clock and no
    // cancellation. Passing a FakeClock as the context is how the deadline tests control time.
    base::Result<void> fetch(const std::string& url, MemoryConsumer& consumer,
                             platform::IoContext& io = platform::IoContext::process(),
                             prepare_update_http::Cancellation* cancellation = nullptr) {
        return prepare_update_http::fetch(std::pmr::new_delete_resource(), io, url, consumer, cancellation);
    }

    UpdateServer server;
};

TEST_F(Download, ServesOverEveryListenerWithOneFreshConnectionPerRequest) {
    // The body is far larger than the consumer's 4096-byte buffer, so it takes many reads to
    // collect it.
    server.setRoutes({{"/artifact", {{"size", 300'000}}}});
    const std::string expected = generated(300'000);
    std::vector<std::string> urls;
    // Two listeners times three hosts give six URLs, and the mixed-case localhost below makes
    // seven.
    for (const char* listener : {"http", "https"})
        for (const char* host : {"127.0.0.1", "127.0.0.2", "::1"})
            urls.push_back(server.origin(listener, host) + "/artifact?cache=1");
    urls.push_back("http://LocalHost:" + std::to_string(server.port("http")) + "/artifact");
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        MemoryConsumer consumer;
        auto fetched = fetch(url, consumer);
        ASSERT_TRUE(fetched.has_value()) << errorName(fetched);
        EXPECT_EQ(consumer.calls, 1);
        EXPECT_TRUE(consumer.body == expected);
    }
    auto requests = server.requests();
    // The element access further down relies on this count, so a mismatch has to stop the test
    // here.
    ASSERT_EQ(requests.size(), urls.size());
    std::set<int> connections;
    for (const json& request : requests) {
        EXPECT_EQ(request["method"], "GET");
        EXPECT_EQ(request["version"], "HTTP/1.1");
        EXPECT_EQ(request["request_on_connection"], 1);
        connections.insert(request["connection"].get<int>());
        // Counting the headers as well as checking their value catches a second Accept-Encoding,
        // which a lookup by name could miss.
        int encodings = 0;
        for (const json& header : request["headers"]) {
            if (header[0] == "Accept-Encoding") {
                ++encodings;
                EXPECT_EQ(header[1], "identity");
            }
        }
        EXPECT_EQ(encodings, 1);
    }
    // A set drops duplicates, so equal sizes mean that no connection id was seen twice.
    EXPECT_EQ(connections.size(), requests.size());
    EXPECT_EQ(requests[0]["query"], "cache=1");
    // localhost is requested from 127.0.0.1 with the URL's port.
    const json& last = requests.back();
    EXPECT_EQ(last["server"], "http");
    EXPECT_EQ(last["host"], "127.0.0.1");
    // Host must come first and carry the address and port really used, not the LocalHost spelling
    // of the URL.
    EXPECT_EQ(last["headers"][0], json::array({"Host", "127.0.0.1:" + std::to_string(server.port("http"))}));
}

TEST_F(Download, FollowsFiveRedirectsAndRefusesTheSixth) {
    // Position 0 belongs to /hop0, so the run from /hop1 meets 302, 303, 307, 308 and 302, and the
    // run from /hop0 adds the 301 in front.
    const std::vector<int> codes = {301, 302, 303, 307, 308, 302};
    json routes = {{"/final", {{"body", "done"}}}};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Each hop points to the next and the last one to /final: i = 0 leads to /hop1, i = 5 to
        // /final.
        std::string next = i + 1 == codes.size() ? "/final" : "/hop" + std::to_string(i + 1);
        routes["/hop" + std::to_string(i)] = {{"status", codes[i]}, {"location", next}};
    }
    // Five hops: /hop1 ... /hop5, then /final.
    server.setRoutes(routes);
    MemoryConsumer five;
    auto fetched = fetch(server.origin("https") + "/hop1", five);
    ASSERT_TRUE(fetched.has_value()) << errorName(fetched);
    EXPECT_EQ(five.body, "done");
    // Five redirect answers and the final one make six requests.
    ASSERT_EQ(server.requests().size(), 6u);

    // Six redirect responses from /hop0: the sixth is refused and never followed.
    MemoryConsumer six;
    EXPECT_EQ(errorName(fetch(server.origin("https") + "/hop0", six)), "TooManyUpdateRedirects");
    EXPECT_EQ(six.calls, 0);
    auto requests = server.requests();
    // The log still holds the first run's 6 requests. The second run adds /hop0 to /hop5, which is
    // 6 more, and had it followed the last redirect there would be 13.
    ASSERT_EQ(requests.size(), 12u);
    EXPECT_EQ(requests.back()["path"], "/hop5");
    std::set<int> connections;
    for (const json& request : requests)
        connections.insert(request["connection"].get<int>());
    EXPECT_EQ(connections.size(), requests.size());
}

TEST_F(Download, AppliesTheRedirectRules) {
    const std::string http = server.origin("http");
    const std::string https = server.origin("https");
    const std::string httpPort = std::to_string(server.port("http"));
    struct Row {
        std::string start;
        json route;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {http, {{"status", 302}, {"location", "/final"}}, "success"},
        {http, {{"status", 307}, {"location", "final"}}, "success"},
        {http, {{"status", 301}, {"location", "http://LOCALHOST:" + httpPort + "/final"}}, "success"},
        {http, {{"status", 302}, {"location", https + "/final"}}, "success"},
        {https, {{"status", 302}, {"location", server.origin("https", "127.0.0.2") + "/final"}}, "success"},
        {https, {{"status", 308}, {"location", server.origin("https", "::1") + "/final"}}, "success"},
        {http, {{"status", 302}}, "UpdateRedirectLocationMissing"},
        {http, {{"status", 302}, {"location", ""}}, "InvalidUpdateRedirect"},
        {http, {{"status", 302}, {"location", "/a b"}}, "InvalidUpdateRedirect"},
        {http, {{"status", 302}, {"location_length", 8193}}, "InvalidUpdateRedirect"},
        {https, {{"status", 302}, {"location", http + "/final"}}, "UpdateRedirectDowngrade"},
        {http, {{"status", 302}, {"location", server.origin("http", "127.0.0.2") + "/final"}}, "UnsafeUpdateRedirect"},
        {http, {{"status", 302}, {"location", "http://127.0.0.1:" + std::to_string(server.port("http", "::1")) + "/final"}},
         "UnsafeUpdateRedirect"},
        {http, {{"status", 302}, {"location", "http://127.0.0.1/final"}}, "UnsafeUpdateRedirect"},  // port 80
        {https, {{"status", 302}, {"location", "ftp://127.0.0.1/final"}}, "InsecureUpdateUrl"},
        {https, {{"status", 302}, {"location", "http://10.0.0.1/final"}}, "InsecureUpdateUrl"},
        {https, {{"status", 302}, {"location", "https://user@127.0.0.1/final"}}, "InvalidUpdateUrl"},
        {https, {{"status", 302}, {"location", "/final#part"}}, "InvalidUpdateUrl"},
        {https, {{"status", 300}, {"location", "/final"}}, "UpdateHttpStatus"},
        {https, {{"status", 304}, {"location", "/final"}}, "UpdateHttpStatus"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.route.dump());
        // The target exists in the refused rows too, so a redirect that was wrongly followed would
        // succeed and be noticed.
        server.setRoutes({{"/start", row.route}, {"/final", {{"body", "final"}}}});
        // The log grows over the rows, so each row compares with the count just before its own
        // fetch.
        std::size_t before = server.requests().size();
        MemoryConsumer consumer;
        EXPECT_EQ(errorName(fetch(row.start + "/start", consumer)), row.expected);
        auto requests = server.requests();
        if (row.expected == "success") {
            EXPECT_EQ(consumer.body, "final");
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests.back()["path"], "/final");
        } else {
            EXPECT_EQ(consumer.calls, 0);
            // One request is the redirect answer itself; a second would mean that the refused
            // target was contacted.
            EXPECT_EQ(requests.size(), before + 1);
        }
    }
}

TEST_F(Download, MapsStatusesAndBodies) {
    struct Row {
        json route;
        std::string expected;
        std::string body = {};  // what the consumer saw, on success
    };
    // 17179869185 is 16 GiB + 1, the smallest length over the cap. The 23-digit length does not
    // fit into 64 bits and must still count as too large instead of wrapping to a small number. A
    // cut body is an error only where a length or chunked framing tells where it should have
    // ended.
    const std::vector<Row> rows = {
        {{{"status", 404}, {"body", "missing"}}, "UpdateArtifactNotFound"},
        {{{"status", 500}, {"body", "broken"}}, "UpdateHttpStatus"},
        {{{"status", 206}, {"body", "part"}}, "UpdateHttpStatus"},
        {{{"status", 204}}, "UpdateHttpStatus"},
        // Announced above the cap: refused from the head, the body never read.
        {{{"body", "x"}, {"content_length", "17179869185"}, {"stall_after_bytes", {0, 30}}}, "UpdateDownloadTooLarge"},
        {{{"body", "x"}, {"content_length", "99999999999999999999999"}, {"stall_after_bytes", {0, 30}}},
         "UpdateDownloadTooLarge"},
        {{{"size", 5000}, {"truncate_after", 1000}}, "TruncatedUpdateDownload"},
        {{{"size", 5000}, {"content_length", 9000}}, "TruncatedUpdateDownload"},
        {{{"size", 5000}, {"chunked", true}, {"truncate_after", 1000}}, "TruncatedUpdateDownload"},
        // Without a length the end of the connection is the end of the body.
        {{{"size", 5000}, {"no_content_length", true}, {"truncate_after", 1000}}, "success", generated(1000)},
        {{{"size", 5000}, {"chunked", true}}, "success", generated(5000)},
        {{{"body", ""}}, "EmptyUpdateDownload"},
        {{{"body", ""}, {"chunked", true}}, "EmptyUpdateDownload"},
        {{{"body", ""}, {"no_content_length", true}}, "EmptyUpdateDownload"},
        {{{"close_early", true}}, "ConnectionResetByPeer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.route.dump());
        server.setRoutes({{"/a", row.route}});
        MemoryConsumer consumer;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(errorName(fetch(server.origin("http") + "/a", consumer)), row.expected);
        // For the two oversized rows the error name alone is not enough: it must come without
        // sitting through a stalled body.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        if (row.expected == "success") {
            EXPECT_TRUE(consumer.body == row.body);
        }
        // Errors with these prefixes are decided before there is a body to hand over. The
        // Truncated and Empty names begin differently and are left out, since a truncated body has
        // already reached the consumer in part.
        if (row.expected.starts_with("Update") || row.expected.starts_with("Connection")) {
            EXPECT_EQ(consumer.calls, 0);
        }
    }
}

TEST_F(Download, RefusesAnOversizedHeadOrTrailers) {
    struct Row {
        std::string name;
        json route;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // Each line within the library's limits, but no end to them (endless trailers: below,
        // in a watched child, as they grow the memory of the process that takes them).
        {"endless head", {{"size", 1000}, {"endless_header_lines", 1000}}, "HttpProtocolError"},
        {"trailers over the bound", {{"size", 1000}, {"chunked", true}, {"trailer_lines", {100, 1000}}}, "HttpProtocolError"},
        // One line over the library's own limit for a header line.
        {"huge header line", {{"size", 1000}, {"header_line_length", 200'000}}, "HttpProtocolError"},
        // A large but finite head or trailer is still taken.
        {"large header line", {{"size", 1000}, {"header_line_length", 60'000}}, "success"},
        {"large trailers", {{"size", 1000}, {"chunked", true}, {"trailer_lines", {15, 4000}}}, "success"},
    };
    // Both listeners run the whole table, so the limits are shown to hold with and without TLS.
    for (const char* listener : {"http", "https"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(listener) + " " + row.name);
            server.setRoutes({{"/a", row.route}});
            MemoryConsumer consumer;
            auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(errorName(fetch(server.origin(listener) + "/a", consumer)), row.expected);
            // The endless head never finishes by itself, so ending within this time shows that the
            // client gave up on it.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
            if (row.expected == "success") {
                EXPECT_TRUE(consumer.body == generated(1000));
            }
        }
    }

    // The bound is for each response: two large heads along a redirect are each within it.
    server.setRoutes({{"/start", {{"status", 302}, {"location", "/final"}, {"header_line_length", 50'000}}},
                      {"/final", {{"size", 1000}, {"header_line_length", 50'000}}}});
    MemoryConsumer consumer;
    // Each head carries a line of 50,000 bytes. A count that ran on across the redirect would pass
    // 100,000 on the second one.
    EXPECT_EQ(errorName(fetch(server.origin("https") + "/start", consumer)), "success");
}

TEST_F(Download, EndlessTrailersEndTheToolPromptlyInBoundedMemory) {
    testing_support::TempDir dir;
    server.setRoutes({{"/a", {{"size", 1000}, {"chunked", true}, {"endless_trailer_lines", 1000}}}});
    for (const char* listener : {"http", "https"}) {
        SCOPED_TRACE(listener);
        // The memory bound is 200 * 1024 KiB, that is 200 MiB. The tool takes the URL and the path
        // to write to, and its verdict is read from its exit status and output.
        ChildRun run = runWatched({FETCH_ARTIFACT_PATH, server.origin(listener) + "/a", dir / listener}, {},
                                  dir / "stdout", 200 * 1024, std::chrono::seconds(60));
        // Checked before the status and the output, because a killed child fails those as well and
        // this one names the reason.
        EXPECT_EQ(run.killedFor, "");
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(testing_support::readFile(dir / "stdout"), "error: HttpProtocolError\n");
        // The watcher only samples; this compares the kernel's own peak, so a spike between two
        // samples fails the test too.
        EXPECT_LT(run.peakResidentKib, 200 * 1024);
    }
}

TEST_F(Download, PassesACompressedBodyThroughUndecoded) {
    server.setRoutes({{"/a", {{"body", std::string(1000, 'z')}, {"gzip", true}}}});
    MemoryConsumer consumer;
    ASSERT_TRUE(fetch(server.origin("https") + "/a", consumer).has_value());
    // Guards the substr below and makes an empty body fail with a clear message.
    ASSERT_GE(consumer.body.size(), 2u);
    // These two bytes open every gzip stream, so seeing them means that the body was not unpacked
    // on the way.
    EXPECT_EQ(consumer.body.substr(0, 2), "\x1f\x8b");
    // A thousand equal letters pack into far fewer bytes; a decoded body would be exactly 1000
    // long.
    EXPECT_LT(consumer.body.size(), 1000u);
}

TEST_F(Download, ReadsTheRestAfterTheConsumerAndLetsTheStreamErrorWin) {
    // The second route announces 200,000 bytes and ends after 150,000, far beyond the 10 bytes
    // that some consumers below take.
    server.setRoutes({{"/whole", {{"size", 200'000}}}, {"/cut", {{"size", 200'000}, {"truncate_after", 150'000}}}});
    MemoryConsumer partial;
    partial.limit = 10;
    EXPECT_EQ(errorName(fetch(server.origin("http") + "/whole", partial)), "success");
    EXPECT_EQ(partial.body.size(), 10u);

    // The consumer stops early and is content, but the rest of the body is short.
    MemoryConsumer early;
    early.limit = 10;
    // The fetch can learn of the cut only by reading on after the consumer has returned, so
    // success here would mean that the rest was skipped.
    EXPECT_EQ(errorName(fetch(server.origin("http") + "/cut", early)), "TruncatedUpdateDownload");

    MemoryConsumer refusing;
    refusing.limit = 10;
    refusing.failWith = Error::WriteFailed;
    // Here the body arrives whole, so there is no stream error to prefer and the consumer's own
    // one is returned.
    EXPECT_EQ(errorName(fetch(server.origin("http") + "/whole", refusing)), "WriteFailed");

    // The stream failed under the consumer, which reported something else: the stream's error wins.
    MemoryConsumer masking;
    // No limit is set, so this consumer reads up to the cut, gets the stream's error and reports
    // WriteFailed instead.
    masking.failWith = Error::WriteFailed;
    EXPECT_EQ(errorName(fetch(server.origin("http") + "/cut", masking)), "TruncatedUpdateDownload");
}

TEST_F(Download, TrustsOnlyTheKeychainRoots) {
    server.setRoutes({{"/a", {{"body", "secret"}}}});
    // Wrong host, expired and untrusted certificates all end in the same error, so a caller cannot
    // tell them apart by name.
    for (const char* listener : {"https-wrong-host", "https-expired", "https-untrusted"}) {
        SCOPED_TRACE(listener);
        MemoryConsumer consumer;
        EXPECT_EQ(errorName(fetch(server.origin(listener) + "/a", consumer)), "TlsCertificateRejected");
        EXPECT_EQ(consumer.calls, 0);
    }
    // A system root without keychain files trusts nothing.
    testing_support::TempDir emptyRoot;
    ::setenv("MACOS_SYSTEM_ROOT", emptyRoot.path().c_str(), 1);
    // The same https listener works in the other tests, so the empty root alone causes the
    // rejection. It also means that the variable has to be read again for a later fetch, not kept
    // from the first one.
    MemoryConsumer consumer;
    EXPECT_EQ(errorName(fetch(server.origin("https") + "/a", consumer)), "TlsCertificateRejected");
    // Plain http involves no certificate, so it still works, which also shows that the server is
    // up.
    EXPECT_EQ(errorName(fetch(server.origin("http") + "/a", consumer)), "success");
}

TEST_F(Download, RefusesAPolicyBreakingUrlBeforeAnyRequest) {
    MemoryConsumer consumer;
    // A private address is not loopback, so http is refused there as it is for a public host.
    EXPECT_EQ(errorName(fetch("http://192.168.1.1/a", consumer)), "InsecureUpdateUrl");
    // Port 0 fits the number range but cannot be connected to, so it counts as an invalid URL.
    EXPECT_EQ(errorName(fetch("https://127.0.0.1:0/a", consumer)), "InvalidUpdateUrl");
    EXPECT_TRUE(server.requests().empty());
}

// A clock that stands still unless a test moves it, for everyone or for one thread only.
class FakeClock final : public platform::IoContext {
public:
    // The value is the fixed start plus the shift for everyone, plus the private shift when the
    // asking thread is the chosen one. No real time enters, so the tests hit the deadline to the
    // nanosecond.
    std::uint64_t monotonicNanoseconds() override {
        std::uint64_t now = kStart + everyone.load();
        if (std::this_thread::get_id() == onlyThread.load())
            now += forThread.load();
        return now;
    }
    // Must be called on the thread whose time is to move, as it records the caller's id. It sets
    // the shift and does not add to it, so a second call replaces the first.
    void jumpThisThread(std::uint64_t nanoseconds) {
        forThread = nanoseconds;
        onlyThread = std::this_thread::get_id();
    }

    static constexpr std::uint64_t kStart = 1'000'000'000'000ull;
    // Atomic because a test thread changes it while the fetch is reading the clock.
    std::atomic<std::uint64_t> everyone{0};
    std::atomic<std::uint64_t> forThread{0};
    // The default id matches no running thread, so the private shift has no effect until a thread
    // has jumped.
    std::atomic<std::thread::id> onlyThread{};
};

// Moves the download thread's clock while it reads, so the timer never sees the jump.
struct JumpingConsumer {
    // Held by reference, because the fetch has to read the same clock that this consumer moves.
    FakeClock& clock;
    std::uint64_t jump;
    base::Result<void> consume(platform::ByteReader& body) {
        // The jump comes before the first read, so the whole body arrives after the deadline on
        // this thread's clock. With the timer unaware of it, only a check on the download thread
        // can notice.
        clock.jumpThisThread(jump);
        std::uint8_t buffer[4096];
        for (;;) {
            std::size_t n = TRY(body.read(buffer));
            if (n == 0)
                return base::ok();
        }
    }
};

TEST_F(Download, ADownloadFinishingAtTheDeadlineIsATimeout) {
    server.setRoutes({{"/a", {{"size", 100'000}}}});
    const std::string url = server.origin("http") + "/a";
    // The clock stands still otherwise, so the jump is the whole elapsed time. Reaching the
    // deadline exactly is already a timeout, and one nanosecond less is a success.
    for (auto [jump, expected] : {std::pair{prepare_update_http::kFetchDeadlineNanoseconds, "UpdateDownloadTimeout"},
                                  std::pair{prepare_update_http::kFetchDeadlineNanoseconds + 5, "UpdateDownloadTimeout"},
                                  std::pair{prepare_update_http::kFetchDeadlineNanoseconds - 1, "success"}}) {
        SCOPED_TRACE(jump);
        FakeClock clock;
        JumpingConsumer consumer{clock, jump};
        // Calls the library directly because the fixture's helper accepts only a MemoryConsumer.
        EXPECT_EQ(errorName(prepare_update_http::fetch(std::pmr::new_delete_resource(), clock, url, consumer)), expected);
    }
}

TEST_F(Download, TheTimerEndsAStalledDownloadPromptly) {
    server.setRoutes({{"/head", {{"size", 1000}, {"stall_before_head", 60}}},
                      {"/body", {{"size", 100'000}, {"stall_after_bytes", {50'000, 60}}}}});
    SilentListener handshake;
    // The three URLs stall at different stages: before the response head, in the middle of the
    // body, and in the TLS handshake, where no HTTP exchange has begun.
    for (const std::string& url : {server.origin("https") + "/head", server.origin("https") + "/body", handshake.origin() + "/a"}) {
        SCOPED_TRACE(url);
        FakeClock clock;
        std::thread mover([&] {
            // Half a second of real time lets the fetch start and note its starting time first. If
            // the clock moved earlier, the jump would be part of that start and nothing would time
            // out.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Moves the clock for every thread by exactly the deadline, so the timer sees it too,
            // unlike the jump for one thread above.
            clock.everyone = prepare_update_http::kFetchDeadlineNanoseconds;
        });
        MemoryConsumer consumer;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(errorName(fetch(url, consumer, clock)), "UpdateDownloadTimeout");
        // Measured with the real steady clock, as the fake one says nothing about how long the
        // test waited.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // The thread refers to this round's clock, so it has to end before the clock does. The
        // checks above are EXPECTs for that reason: an early return would destroy a thread that is
        // still joinable and end the whole program.
        mover.join();
    }
}

// The library has a connect timeout of its own, shorter than the deadline, unless told otherwise.
// The child's clocks (the library's and the deadline's) run 200 times faster, so minutes of a
// stalled TLS handshake pass in seconds: the deadline must be what ends it.
TEST_F(Download, OnlyTheDeadlineEndsAStalledTlsHandshake) {
    testing_support::TempDir dir;
    SilentListener handshake;
    // The clock library is preloaded into the child alone, so the watcher's 60 seconds are real
    // ones and cover 60 * 200 = 12,000 seconds, or 200 minutes, of the child's time. The ASan
    // option is there because its runtime otherwise refuses to start when another library is
    // loaded ahead of it. The memory bound is 1 GiB.
    ChildRun run = runWatched({FETCH_ARTIFACT_PATH, handshake.origin() + "/a", dir / "artifact"},
                              {"LD_PRELOAD=" FAST_CLOCK_PATH, "FAST_CLOCK_FACTOR=200",
                               "ASAN_OPTIONS=verify_asan_link_order=0"},
                              dir / "stdout", 1024 * 1024, std::chrono::seconds(60));
    EXPECT_EQ(run.killedFor, "");
    EXPECT_EQ(run.exitStatus, 1);
    // The error name is the point of this test: a connect timeout of the library's own would end
    // the handshake as well, but under another name.
    EXPECT_EQ(testing_support::readFile(dir / "stdout"), "error: UpdateDownloadTimeout\n");
}

TEST_F(Download, CancellationStopsAStalledDownloadPromptly) {
    server.setRoutes({{"/head", {{"size", 1000}, {"stall_before_head", 60}}},
                      {"/body", {{"size", 100'000}, {"stall_after_bytes", {50'000, 60}}}}});
    for (const char* path : {"/head", "/body"}) {
        SCOPED_TRACE(path);
        // A new object for each path, so the second download does not start out already cancelled.
        prepare_update_http::Cancellation cancellation;
        std::thread canceller([&] {
            // The delay lets the download reach its stall, so the cancellation has to wake a
            // waiting transfer and is not merely seen at the start.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancellation.cancel();
        });
        MemoryConsumer consumer;
        auto started = std::chrono::steady_clock::now();
        // The process clock runs at normal speed here, so cancelling is what ends the download,
        // and the name must differ from a timeout's.
        EXPECT_EQ(errorName(fetch(server.origin("http") + path, consumer, platform::IoContext::process(), &cancellation)),
                  "Canceled");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // The thread uses this round's cancellation object, so it is joined before that object
        // goes away.
        canceller.join();
    }
}

TEST_F(Download, TheToolWritesTheArtifactOnOneProcessor) {
    testing_support::TempDir dir;
    testing_support::makeDirs(dir / "files");
    // The name holds a blank, which the URL below writes as %20, so the escape has to reach the
    // server unchanged.
    testing_support::writeFile(dir / "files/stable macos.patch", generated(1'000'000));
    server.setRoutes({{"/files/", {{"folder", dir / "files"}}}});
    for (const char* listener : {"http", "https"}) {
        SCOPED_TRACE(listener);
        std::string out = dir / ("artifact-" + std::string(listener));
        // Pinning to processor 0 makes the tool's threads share one core, so a thread that spins
        // while waiting for another would show as a slow or stuck run. The single quotes keep the
        // shell from acting on the question mark in the URL and on blanks in paths.
        std::string command = "taskset -c 0 '" FETCH_ARTIFACT_PATH "' '" + server.origin(listener) +
                              "/files/stable%20macos.patch?cache=1' '" + out + "' >'" + (dir / "stdout") + "'";
        ASSERT_EQ(testing_support::runShell(command), 0);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of a megabyte
        // each.
        EXPECT_TRUE(testing_support::readFile(out) == generated(1'000'000));
        EXPECT_EQ(testing_support::readFile(dir / "stdout"), "1000000 bytes\n");
    }

    std::string missing = dir / "missing";
    std::string command = "'" FETCH_ARTIFACT_PATH "' '" + server.origin("https") + "/nothing' '" + missing + "' >'" + (dir / "stdout") + "'";
    EXPECT_EQ(testing_support::runShell(command), 1);
    EXPECT_EQ(testing_support::readFile(dir / "stdout"), "error: UpdateArtifactNotFound\n");
    // A failed download must not leave a file at the target path, not even an empty one, or a
    // caller could take it for an artifact.
    EXPECT_FALSE(testing_support::exists(missing));
}

}  // namespace
