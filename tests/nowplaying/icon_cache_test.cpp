// The icon cache: refusals, lookup order, the cache itself and the rendered format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "harness.h"
#include "icon_cache.h"
#include "platform/appkit.h"
#include "platform/crypto.h"

namespace nowplaying {
namespace {

using vnp_test::SystemRoot;

class IconCacheTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("MACOS_SYSTEM_ROOT", root.root().c_str(), 1); }
    void TearDown() override { unsetenv("MACOS_SYSTEM_ROOT"); }

    static appkit::Image decodeUrl(const std::string& url) {
        const std::string prefix = "data:image/png;base64,";
        EXPECT_EQ(url.rfind(prefix, 0), 0u);
        std::string png;
        EXPECT_TRUE(crypto::base64Decode(url.substr(prefix.size()), &png));
        auto image = appkit::decodePng(png);
        EXPECT_TRUE(image);
        return image.value_or(appkit::Image{});
    }

    SystemRoot root{""};
};

TEST_F(IconCacheTest, RefusesEmptyAndUnknownWithoutLookingUp) {
    root.addApplication("Unknown", "unknown", 8, 8);
    root.addApplication("Empty", "", 8, 8);
    EXPECT_EQ(IconCache::shared().icon("unknown", std::nullopt), std::nullopt);
    EXPECT_EQ(IconCache::shared().icon("", std::nullopt), std::nullopt);
}

TEST_F(IconCacheTest, RendersOnceAndKeepsTheFirstResult) {
    std::string bundle = root.addApplication("Cached", "com.example.cached", 30, 90);
    auto first = IconCache::shared().icon("com.example.cached", std::nullopt);
    ASSERT_TRUE(first);
    appkit::Image image = decodeUrl(*first);
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 64u);
    // The application goes away; the cached picture stays, whatever running application is passed.
    std::filesystem::remove_all(bundle);
    appkit::RunningApplication other;
    other.bundlePath = root.addApplication("Other", "com.example.other", 16, 16);
    EXPECT_EQ(IconCache::shared().icon("com.example.cached", other), first);
}

TEST_F(IconCacheTest, UnknownApplicationIsRetriedOnceInstalled) {
    EXPECT_EQ(IconCache::shared().icon("com.example.later", std::nullopt), std::nullopt);
    root.addApplication("Later", "com.example.later", 8, 8);
    EXPECT_TRUE(IconCache::shared().icon("com.example.later", std::nullopt));
}

TEST_F(IconCacheTest, RunningApplicationIconComesFirstEvenForAnotherIdentifier) {
    // The workspace's application for the identifier is red; the running one is blue.
    root.addApplication("Parent", "com.example.parent", 8, 8);
    std::string blueBundle = root.root() + "/Elsewhere/Child.app";
    vnp_test::makeDirs(blueBundle + "/Contents/Resources");
    vnp_test::writeFile(blueBundle + "/Contents/Info.plist",
                        "<plist><dict><key>CFBundleIdentifier</key><string>com.example.child</string>"
                        "<key>CFBundleIconFile</key><string>Icon.png</string></dict></plist>");
    vnp_test::writeFile(blueBundle + "/Contents/Resources/Icon.png", vnp_test::makePng(8, 8, 0x0000ffffu));
    appkit::RunningApplication running;
    running.bundlePath = blueBundle;
    auto url = IconCache::shared().icon("com.example.parent", running);
    ASSERT_TRUE(url);
    appkit::Image image = decodeUrl(*url);
    ASSERT_EQ(image.rgba.size(), 64u * 64u * 4u);
    EXPECT_EQ(image.rgba[0], 0);
    EXPECT_EQ(image.rgba[2], 255);
}

TEST_F(IconCacheTest, RunningApplicationWithoutIconFallsBackToTheWorkspace) {
    root.addApplication("Fallback", "com.example.fallback", 8, 8);
    appkit::RunningApplication running;
    running.bundlePath = root.root() + "/Nowhere.app";
    auto url = IconCache::shared().icon("com.example.fallback", running);
    ASSERT_TRUE(url);
    EXPECT_EQ(decodeUrl(*url).rgba[0], 255);
}

TEST_F(IconCacheTest, ApplicationWithABrokenIconGivesNothing) {
    std::string bundle = root.addApplication("Broken", "com.example.broken", 8, 8);
    vnp_test::writeFile(bundle + "/Contents/Resources/AppIcon.png", "not a png");
    EXPECT_EQ(IconCache::shared().icon("com.example.broken", std::nullopt), std::nullopt);
}

TEST_F(IconCacheTest, AnIconOfImplausibleSizeIsRefusedBeforeItIsDecoded) {
    // Decoding allocates width × height × 4 bytes up front, so a header claiming a huge picture
    // must not be trusted; an edge of 4096 pixels is the most an icon may have.
    root.addApplication("Wide", "com.example.wide", 4097, 1);
    EXPECT_EQ(IconCache::shared().icon("com.example.wide", std::nullopt), std::nullopt);
    root.addApplication("Edge", "com.example.edge", 4096, 1);
    EXPECT_TRUE(IconCache::shared().icon("com.example.edge", std::nullopt));
}

TEST_F(IconCacheTest, AnIconThatIsNotARegularFileGivesNothingAtOnce) {
    // A named pipe in place of the icon file: reading it would wait for a writer forever and
    // hold up every later read of the now-playing state.
    std::string bundle = root.addApplication("Piped", "com.example.piped", 8, 8);
    std::string icon = bundle + "/Contents/Resources/AppIcon.png";
    std::filesystem::remove(icon);
    ASSERT_EQ(mkfifo(icon.c_str(), 0600), 0);
    std::promise<std::optional<std::string>> result;
    auto answer = result.get_future();
    std::thread([&result] { result.set_value(IconCache::shared().icon("com.example.piped", std::nullopt)); }).detach();
    if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the icon lookup waits on the pipe";
        int writer = open(icon.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // let the reader see its end
        if (writer >= 0)
            close(writer);
    }
    EXPECT_EQ(answer.get(), std::nullopt);
}

}  // namespace
}  // namespace nowplaying
