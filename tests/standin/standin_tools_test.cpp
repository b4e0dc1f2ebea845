// The stand-in tools as the extractor meets them: found along PATH and started through the
// platform layer.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace {

using platform::ChildCommand;
using platform::ChildExit;
using testing_support::TempDir;

ChildExit run(const std::string& tool, std::vector<std::string> arguments) {
    ChildCommand command;
    command.program = tool;
    command.arguments = std::move(arguments);
    command.searchPath = std::string(STANDIN_TOOLS_DIR) + ":/usr/bin:/bin";
    auto pid = platform::spawnChild(command);
    EXPECT_TRUE(pid);
    if (!pid)
        return {};
    auto ended = platform::waitForChild(*pid);
    EXPECT_TRUE(ended);
    return ended ? *ended : ChildExit{};
}

TEST(StandinXattr, RecordsArgumentsAndEndsAsAsked) {
    TempDir dir;
    ::setenv("STANDIN_XATTR_LOG", (dir / "xattr.log").c_str(), 1);
    struct Row {
        const char* outcome;
        ChildExit expected;
    };
    const Row rows[] = {
        {"", {ChildExit::Kind::Exited, 0}},
        {"1", {ChildExit::Kind::Exited, 1}},
        {"kill", {ChildExit::Kind::Signaled, SIGKILL}},
        {"signal:15", {ChildExit::Kind::Signaled, SIGTERM}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outcome);
        ::setenv("STANDIN_XATTR_OUTCOME", row.outcome, 1);
        EXPECT_EQ(run("xattr", {"-r", "-d", "com.apple.quarantine", "/a \"b\"/X.app"}), row.expected);
    }
    ::unsetenv("STANDIN_XATTR_OUTCOME");
    std::string line = R"({"args":["-r","-d","com.apple.quarantine","/a \"b\"/X.app"]})";
    EXPECT_EQ(testing_support::readFile(dir / "xattr.log"), line + "\n" + line + "\n" + line + "\n" + line + "\n");
}

TEST(StandinOpen, RecordsAndLaunchesTheBundleDetached) {
    TempDir dir;
    testing_support::makeDirs(dir / "Example.app/Contents/MacOS");
    testing_support::writeFile(dir / "Example.app/Contents/MacOS/Example",
                               "#!/bin/sh\necho \"$$\" > '" + dir / "launched" + "'\nexec sleep 30\n", 0755);
    ::setenv("STANDIN_OPEN_LOG", (dir / "open.log").c_str(), 1);

    ::unsetenv("STANDIN_OPEN_LAUNCH");
    EXPECT_EQ(run("open", {"-n", dir / "Example.app"}).value, 0);
    EXPECT_EQ(testing_support::readFile(dir / "open.log"),
              R"({"args":["-n",")" + dir / "Example.app" + R"("],"launched":null})" + "\n");
    EXPECT_FALSE(testing_support::exists(dir / "launched"));

    ::setenv("STANDIN_OPEN_LAUNCH", "1", 1);
    EXPECT_EQ(run("open", {"-n", dir / "Example.app"}), (ChildExit{ChildExit::Kind::Exited, 0}));
    std::string log = testing_support::readFile(dir / "open.log");
    auto at = log.rfind("\"launched\":");
    ASSERT_NE(at, std::string::npos);
    long pid = std::strtol(log.c_str() + at + 11, nullptr, 10);
    ASSERT_GT(pid, 0) << log;
    for (int i = 0; i < 500 && testing_support::readFile(dir / "launched").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::strtol(testing_support::readFile(dir / "launched").c_str(), nullptr, 10), pid);
    // Detached: in a session other than ours.
    EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

    // A bundle without a launcher cannot be launched.
    EXPECT_EQ(run("open", {"-n", dir / "Missing.app"}).value, 1);
    ::unsetenv("STANDIN_OPEN_LAUNCH");
}

}  // namespace
