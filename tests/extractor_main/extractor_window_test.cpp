// The extractor's preview with a display: the progress goes to the installer window, so standard
// error carries the phase lines without the terminal heading. Runs its own Xvfb.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_program.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace {

using testing_support::runProgram;

TEST(ExtractorWindow, ErrorPreviewUsesTheWindow) {
    testing_support::XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    testing_support::TempDir home;
    const std::string extractor = EXTRACTOR_PATH;
    auto run = runProgram(extractor, {extractor},
                          {"HOME=" + home.path(), "DISPLAY=" + server.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                           "GSETTINGS_BACKEND=memory", "FERROWICK_INSTALLER_UI_AUTOCLOSE=1",
                           "FERROWICK_INSTALLER_UI_PREVIEW=error",
                           // The toolkit keeps caches for the life of the process.
                           "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "Preparing installation...\nDecompressing application...\nExtracting application files...\n"
              "Installing application files...\nCreating shortcuts and integration...\nInstallation failed.\n");
    EXPECT_EQ(run.out, "");
    // The preview writes no file, with a window neither.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 0);
}

}  // namespace
