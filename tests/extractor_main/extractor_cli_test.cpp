// The extractor as a program: rows of arguments and environment against exit status and the
// exact standard error. Roles whose implementation is not in this build answer RoleNotAvailable,
// which shows that the dispatch reached them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "run_program.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ErrorStream;
using testing_support::runProgram;
using testing_support::TempDir;

const std::string kExtractor = EXTRACTOR_PATH;

const std::string kRoleNotAvailable = "error: RoleNotAvailable\n";
const std::string kInvalidArguments = "error: InvalidArguments\n";
const std::string kInvalidPreview = "error: InvalidInstallerUiPreview\n";
// The install, started from the build folder, finds no metadata two folders above the program.
const std::string kInstallReached =
    "Self-extractor v1.3 starting...\nFailed to read metadata.json at " +
    std::filesystem::path(kExtractor).parent_path().parent_path().parent_path().string() +
    "/Contents/Resources/metadata.json: error.FileNotFound\n\nInstalling Application...\nPreparing installation...\n"
    "Installation failed.\nerror: FileNotFound\n";

class ExtractorProgram : public testing::Test {
protected:
    void SetUp() override {
        // The same program under the uninstall manager's file name.
        testing_support::makeDirs(m_dir / "bin");
        testing_support::makeDirs(home());
        m_uninstall = m_dir / "bin/uninstall";
        std::filesystem::copy_file(kExtractor, m_uninstall);
        ::chmod(m_uninstall.c_str(), 0755);
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> out = {"HOME=" + home()};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    std::string home() const { return m_dir / "home"; }

    TempDir m_dir;
    std::string m_uninstall;
};

TEST_F(ExtractorProgram, DispatchTable) {
    enum class Program { Extractor, Uninstall };
    struct Row {
        const char* name;
        Program program;
        std::vector<std::string> arguments;  // after the program name
        std::vector<std::string> environment;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"no arguments: install", Program::Extractor, {}, {}, 1, kInstallReached},
        {"unknown option: install", Program::Extractor, {"--help"}, {}, 1, kInstallReached},

        {"prepare alone", Program::Extractor, {"--prepare-update"}, {}, 1, kInvalidArguments},
        {"prepare without --quiet", Program::Extractor, {"--prepare-update", "/r.json"}, {}, 1, kInvalidArguments},
        {"prepare with one more", Program::Extractor, {"--prepare-update", "/r.json", "--quiet", "x"}, {}, 1,
         kInvalidArguments},
        {"prepare --QUIET", Program::Extractor, {"--prepare-update", "/r.json", "--QUIET"}, {}, 1, kInvalidArguments},
        {"prepare path then option", Program::Extractor, {"--prepare-update", "--quiet", "/r.json"}, {}, 1,
         kInvalidArguments},
        {"prepare", Program::Extractor, {"--prepare-update", "/r.json", "--quiet"}, {}, 1, "error: FileNotFound\n"},
        {"prepare with empty path", Program::Extractor, {"--prepare-update", "", "--quiet"}, {}, 1,
         "error: InvalidUpdatePath\n"},

        {"apply alone", Program::Extractor, {"--apply-update"}, {}, 1, kInvalidArguments},
        {"apply without --quiet", Program::Extractor, {"--apply-update", "/p.json"}, {}, 1, kInvalidArguments},
        {"apply with one more", Program::Extractor, {"--apply-update", "/p.json", "--quiet", "--quiet"}, {}, 1,
         kInvalidArguments},
        {"apply --Quiet", Program::Extractor, {"--apply-update", "/p.json", "--Quiet"}, {}, 1, kInvalidArguments},
        {"apply: a plan that is not there", Program::Extractor, {"--apply-update", "/p.json", "--quiet"}, {}, 1,
         "error: InvalidUpdatePath\n"},

        // The update roles come before the preview variable is looked at.
        {"prepare beats a bad preview", Program::Extractor, {"--prepare-update", "/r.json", "--quiet"},
         {"FERROWICK_INSTALLER_UI_PREVIEW=bogus"}, 1, "error: FileNotFound\n"},
        {"bad prepare shape beats a bad preview", Program::Extractor, {"--prepare-update"},
         {"FERROWICK_INSTALLER_UI_PREVIEW=bogus"}, 1, kInvalidArguments},
        {"preview empty", Program::Extractor, {}, {"FERROWICK_INSTALLER_UI_PREVIEW="}, 1, kInvalidPreview},
        {"preview ALL", Program::Extractor, {}, {"FERROWICK_INSTALLER_UI_PREVIEW=ALL"}, 1, kInvalidPreview},
        {"preview with a blank", Program::Extractor, {}, {"FERROWICK_INSTALLER_UI_PREVIEW=all "}, 1, kInvalidPreview},
        {"unknown option goes on to the preview", Program::Extractor, {"--unknown"},
         {"FERROWICK_INSTALLER_UI_PREVIEW=x"}, 1, kInvalidPreview},

        // The program's own file name picks the uninstall manager, after the preview.
        // No manifest beside this copy: the uninstall stops at reading it.
        {"uninstall, no arguments", Program::Uninstall, {}, {}, 1, "error: FileNotFound\n"},
        {"uninstall, four arguments reach the grammar", Program::Uninstall, {"--quiet", "--delete-data", "c", "d"}, {},
         1, kInvalidArguments},
        {"uninstall, five arguments", Program::Uninstall, {"a", "b", "c", "d", "e"}, {}, 1, kInvalidArguments},
        {"five arguments for the install are ignored", Program::Extractor, {"a", "b", "c", "d", "e"}, {}, 1,
         kInstallReached},
        {"uninstall with a bad preview", Program::Uninstall, {"a", "b", "c", "d", "e"},
         {"FERROWICK_INSTALLER_UI_PREVIEW=no"}, 1, kInvalidPreview},
        {"uninstall asked to prepare", Program::Uninstall, {"--prepare-update", "/r.json", "--quiet", "x"}, {}, 1,
         kInvalidArguments},

        // The exit line's colour form, and the colour rule's switches.
        {"forced colour", Program::Extractor, {"--apply-update"}, {"CLICOLOR_FORCE=1"}, 1,
         "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mInvalidArguments\n"},
        {"NO_COLOR beats forced colour", Program::Extractor, {"--apply-update"}, {"CLICOLOR_FORCE=1", "NO_COLOR=1"}, 1,
         kInvalidArguments},
        {"CLICOLOR_FORCE=0 forces nothing", Program::Extractor, {"--apply-update"}, {"CLICOLOR_FORCE=0"}, 1,
         kInvalidArguments},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string& program = row.program == Program::Extractor ? kExtractor : m_uninstall;
        std::vector<std::string> arguments = {program};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        auto run = runProgram(program, arguments, environment(row.environment));
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
    }
}

// The file name decides, not the name the program was started under.
TEST_F(ExtractorProgram, FileNameNotArgumentZeroPicksTheUninstallManager) {
    std::vector<std::string> five = {"a", "b", "c", "d", "e"};
    std::vector<std::string> asUninstall = {"uninstall"};
    asUninstall.insert(asUninstall.end(), five.begin(), five.end());
    auto run = runProgram(kExtractor, asUninstall, environment({}));
    EXPECT_EQ(run.err, kInstallReached);

    std::vector<std::string> asExtractor = {"extractor"};
    asExtractor.insert(asExtractor.end(), five.begin(), five.end());
    run = runProgram(m_uninstall, asExtractor, environment({}));
    EXPECT_EQ(run.err, kInvalidArguments);
}

TEST_F(ExtractorProgram, ExitLineOnATerminal) {
    struct Row {
        const char* name;
        std::vector<std::string> environment;
        std::string err;
    };
    const Row rows[] = {
        {"terminal", {"TERM=xterm"}, "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mInvalidArguments\n"},
        {"terminal without TERM", {}, "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mInvalidArguments\n"},
        {"dumb terminal", {"TERM=dumb"}, kInvalidArguments},
        {"NO_COLOR", {"TERM=xterm", "NO_COLOR=1"}, kInvalidArguments},
        {"empty NO_COLOR", {"TERM=xterm", "NO_COLOR="}, "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0mInvalidArguments\n"},
        {"CLICOLOR_FORCE=0 on a dumb terminal", {"TERM=dumb", "CLICOLOR_FORCE=0"}, kInvalidArguments},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto run = runProgram(kExtractor, {kExtractor, "--prepare-update"}, environment(row.environment),
                              ErrorStream::Terminal);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
    }
}

// With standard error gone, the error line cannot be written; the process still ends with its
// status instead of being killed by SIGPIPE.
TEST_F(ExtractorProgram, ClosedStandardErrorDoesNotKillTheProcess) {
    auto failing = runProgram(kExtractor, {kExtractor, "--apply-update"}, environment({}), ErrorStream::ClosedPipe);
    EXPECT_EQ(failing.signal, 0);
    EXPECT_EQ(failing.status, 1);
    auto preview = runProgram(kExtractor, {kExtractor}, environment({"FERROWICK_INSTALLER_UI_PREVIEW=error"}),
                              ErrorStream::ClosedPipe);
    EXPECT_EQ(preview.signal, 0);
    EXPECT_EQ(preview.status, 0);
}

const std::string kPreviewProgress =
    "\nInstalling Example App...\n"
    "Preparing installation...\n"
    "Decompressing application...\n"
    "Extracting application files...\n"
    "Installing application files...\n"
    "Creating shortcuts and integration...\n";

// Without a display the preview prints its progress on standard error and changes nothing.
// Every path below a folder, with its kind and mode.
std::vector<std::string> listing(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto status = entry.symlink_status();
        out.push_back(entry.path().string() + " " + std::to_string(static_cast<int>(status.type())) + " " +
                      std::to_string(static_cast<int>(status.permissions())));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The preview reads and writes no file, also when trying the window fails: nothing appears in
// HOME (the toolkit's start-up must not make its cache folder there) or beside the program.
TEST_F(ExtractorProgram, PreviewWithoutADisplay) {
    struct Row {
        const char* value;
        bool uninstallName;
        std::vector<std::string> display;
        std::string err;
    };
    // A display number nothing listens on.
    const std::vector<std::string> unopenable = {"DISPLAY=:64999"};
    const Row rows[] = {
        {"all", false, {}, kPreviewProgress + "Installation completed successfully.\n"},
        {"error", true, {}, kPreviewProgress + "Installation failed.\n"},
        {"all", false, unopenable, kPreviewProgress + "Installation completed successfully.\n"},
        {"error", false, unopenable, kPreviewProgress + "Installation failed.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.value) + (row.display.empty() ? ", no display" : ", unopenable display"));
        // A home of its own for each run, so that one run's leftovers do not hide the next one's.
        TempDir home;
        testing_support::writeFile(home / ".profile", "# kept\n");
        const std::vector<std::string> homeBefore = listing(home.path());
        const std::string& program = row.uninstallName ? m_uninstall : kExtractor;
        std::vector<std::string> env = row.display;
        env.push_back("HOME=" + home.path());
        env.push_back(std::string("FERROWICK_INSTALLER_UI_PREVIEW=") + row.value);
        auto run = runProgram(program, {program}, env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(listing(home.path()), homeBefore);
    }
    // Nothing was installed, and nothing was put beside the program.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir / "bin"), {}), 1);
}

}  // namespace
