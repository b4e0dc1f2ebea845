// The dispatch inside one process, with recording roles: which role runs and what it is given.
#include "extractor/main/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extractor/main/bootstrap_trace.h"
#include "extractor/main/process_state.h"

namespace {

using base::Error;
using testing::ElementsAre;

// Answers the executable path query with a fixed path or error.
class FixedExecutable : public platform::IoContext {
public:
    // Counts the queries, so a test can also prove that the path was never asked for.
    base::Result<std::string> executablePath() override {
        ++queries;
        return path;
    }
    // The file name in this path takes part in choosing the role. The default ends in "extractor",
    // which leads to the installer when no argument selects another role; tests assign a new path,
    // or an error, between calls.
    base::Result<std::string> path = std::string("/Applications/Lyra.app/Contents/MacOS/extractor");
    int queries = 0;
};

// Stands in for the real roles and keeps one line of text for each call, in call order.
struct Recorder {
    std::vector<std::string> calls;
    // The lambdas capture this, so the recorder has to stay in place and outlive the table.
    // Designated initializers must follow the order in which RoleTable declares its members. The
    // brackets mark where a path begins and ends, so "/a b/plan.json" is seen to arrive as one
    // argument.
    extractor::RoleTable roles() {
        return {
            .prepareUpdate = [this](std::string_view p) { return record("prepare [" + std::string(p) + "]"); },
            .applyUpdate = [this](std::string_view p) { return record("apply [" + std::string(p) + "]"); },
            .preview = [this](extractor::PreviewMode m) {
                return record(m == extractor::PreviewMode::All ? "preview all" : "preview error");
            },
            .uninstallManager = [this](std::span<const std::string> arguments) {
                std::string line = "uninstall";
                for (const auto& a : arguments)
                    line += " " + a;
                return record(line);
            },
            .install = [this] { return record("install"); },
        };
    }
    base::Result<void> record(std::string call) {
        calls.push_back(std::move(call));
        return base::fail(Error::Canceled);  // a role's own error comes back unchanged
    }
};

// Taking the arguments by value lets a test write them as a braced list; the vector lives until
// extractor::main has returned.
base::Result<void> dispatch(std::vector<std::string> arguments, const platform::EnvironmentMap& environment,
                            platform::IoContext& io, const extractor::RoleTable& roles) {
    return extractor::main({arguments, environment, io, roles});
}

// Canceled comes from the recorder, so each of these checks also shows that some role was reached;
// the list at the end shows which one.
TEST(Dispatch, RolesReceiveTheirArguments) {
    FixedExecutable io;
    platform::EnvironmentMap none;
    Recorder recorder;
    auto roles = recorder.roles();
    EXPECT_EQ(dispatch({"x", "--prepare-update", "", "--quiet"}, none, io, roles).error(), Error::Canceled);
    EXPECT_EQ(dispatch({"x", "--apply-update", "/a b/plan.json", "--quiet"}, none, io, roles).error(), Error::Canceled);
    EXPECT_EQ(dispatch({"x", "--verbose"}, none, io, roles).error(), Error::Canceled);
    // From here the file name is "uninstall", which selects the uninstaller and passes it the
    // arguments without the program name.
    io.path = std::string("/Users/u/Library/Application Support/id/stable/uninstall");
    EXPECT_EQ(dispatch({"x", "--uninstall", "--quiet", "--delete-data"}, none, io, roles).error(), Error::Canceled);
    // An explicit --prepare-update wins over the file name, which is still "uninstall" at this
    // point.
    EXPECT_EQ(dispatch({"x", "--prepare-update", "/r.json", "--quiet"}, none, io, roles).error(), Error::Canceled);
    io.path = std::string("/opt/uninstall/");  // trailing "/" ignored
    EXPECT_EQ(dispatch({"x"}, none, io, roles).error(), Error::Canceled);
    // The name is compared with regard to case, so "Uninstall" falls through to the installer.
    io.path = std::string("/opt/Uninstall");
    EXPECT_EQ(dispatch({"x"}, none, io, roles).error(), Error::Canceled);
    EXPECT_THAT(recorder.calls, ElementsAre("prepare []", "apply [/a b/plan.json]", "install",
                                            "uninstall --uninstall --quiet --delete-data", "prepare [/r.json]",
                                            "uninstall", "install"));
}

TEST(Dispatch, PreviewComesBeforeTheFileName) {
    FixedExecutable io;
    io.path = std::string("/x/uninstall");
    Recorder recorder;
    auto roles = recorder.roles();
    platform::EnvironmentMap all;
    all.set("FERROWICK_INSTALLER_UI_PREVIEW", "all");
    platform::EnvironmentMap error;
    error.set("FERROWICK_INSTALLER_UI_PREVIEW", "error");
    EXPECT_EQ(dispatch({"x"}, all, io, roles).error(), Error::Canceled);
    // Five arguments after the program name are InvalidArguments for an uninstall, as
    // ErrorsBeforeAnyRole shows. The preview runs all the same, so it is chosen before that count
    // is checked.
    EXPECT_EQ(dispatch({"x", "a", "b", "c", "d", "e"}, error, io, roles).error(), Error::Canceled);
    EXPECT_THAT(recorder.calls, ElementsAre("preview all", "preview error"));
    // The executable path was not even asked for, so a preview does not depend on that query.
    EXPECT_EQ(io.queries, 0);
}

TEST(Dispatch, ErrorsBeforeAnyRole) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        // Holds a path or an error, so a row can also make the query itself fail.
        base::Result<std::string> executable;
        Error expected;
    };
    // The long path has 1 + 1023 + 10 = 1034 characters. It still ends in "/uninstall", yet it is
    // refused with NameTooLong and does not select the uninstaller.
    const Row rows[] = {
        {"no program name", {}, std::string("/x/uninstall"), Error::InvalidArguments},
        {"executable path unknown", {"x"}, base::fail(Error::FileNotFound), Error::FileNotFound},
        {"executable path too long", {"x"}, "/" + std::string(1023, 'a') + "/uninstall", Error::NameTooLong},
        {"uninstall with five arguments", {"x", "1", "2", "3", "4", "5"}, std::string("/x/uninstall"),
         Error::InvalidArguments},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedExecutable io;
        io.path = row.executable;
        Recorder recorder;
        auto roles = recorder.roles();
        platform::EnvironmentMap none;
        auto result = dispatch(row.arguments, none, io, roles);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
        // An empty list proves that the error came from the dispatch and not from a role.
        EXPECT_TRUE(recorder.calls.empty());
    }
}

TEST(Dispatch, StoresTheProcessContextAndTheTraceFlag) {
    FixedExecutable io;
    Recorder recorder;
    auto roles = recorder.roles();
    platform::EnvironmentMap traced;
    traced.set("FERROWICK_BOOTSTRAP_TRACE", "");
    (void)dispatch({"x"}, traced, io, roles);
    EXPECT_TRUE(extractor::traceEnabled());
    // Addresses are compared: the accessors must return the very objects given to the dispatch,
    // not copies, so those objects have to live as long as they are used.
    EXPECT_EQ(&extractor::processIo(), &io);
    EXPECT_EQ(&extractor::processEnvironment(), &traced);

    // The second call gets a map without the variable and must clear the flag, so each dispatch
    // sets it anew.
    platform::EnvironmentMap plain;
    (void)dispatch({"x"}, plain, io, roles);
    EXPECT_FALSE(extractor::traceEnabled());
}

// The phase and the trace flag are shared by the whole process, so the order of the calls below
// matters.
TEST(BootstrapDiagnostics, TraceLinesOnlyWhenTracing) {
    extractor::setTraceEnabled(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(extractor::bootstrapPhase(), "command dispatch");
    extractor::reportBootstrapFailure(Error::AccessDenied);
    // With tracing off this prints nothing but still stores the phase, which the next failure
    // report names.
    extractor::bootstrapTrace("reading metadata");
    extractor::reportBootstrapFailure(Error::MissingField);
    extractor::setTraceEnabled(true);
    extractor::bootstrapTrace("installing the manager");
    extractor::reportBootstrapFailure(Error::InvalidUninstallLocation);
    // Failures are reported with tracing on or off; only the "Bootstrap trace" line depends on the
    // flag.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bootstrap install failed during command dispatch: AccessDenied\n"
              "Bootstrap install failed during reading metadata: MissingField\n"
              "Bootstrap trace: installing the manager\n"
              "Bootstrap install failed during installing the manager: InvalidUninstallLocation\n");
    // Clears the shared flag so that tests run later in this process do not print trace lines.
    extractor::setTraceEnabled(false);
}

}  // namespace
