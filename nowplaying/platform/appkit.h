// AppKit on Linux, as far as the helper needs it to find and draw application icons.
// An application bundle is a folder "Name.app" holding "Contents/Info.plist" (the keys
// CFBundleIdentifier, CFBundleName, CFBundleDisplayName, CFBundleIconFile as <string>s) and
// its icon as a PNG file in "Contents/Resources" (".png" is added when the name has no
// extension). A process belongs to a bundle when its executable is "Contents/MacOS/<file>"
// inside one. The workspace knows the bundles in "/Applications" and "/System/Applications"
// below the system root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

// Straight (not premultiplied) 8-bit RGBA pixels, rows top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct RunningApplication {
    pid_t pid = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundlePath;

    // The application's icon, when it has one.
    std::optional<Image> icon() const;

    static std::optional<RunningApplication> withProcessIdentifier(pid_t pid);
    // Running applications with this bundle identifier, in process-id order.
    static std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);
};

namespace workspace {
// The path of an installed application with this bundle identifier.
std::optional<std::string> urlForApplication(const std::string& bundleIdentifier);
// The icon of the file at `path` (an application bundle's own icon).
std::optional<Image> iconForFile(const std::string& path);
// The name the file manager shows for `path`: its last component, without ".app".
std::string displayName(const std::string& path);
}  // namespace workspace

// Reads a PNG file into RGBA; absent when it is not a PNG or an edge exceeds 4096 pixels.
std::optional<Image> decodePngFile(const std::string& path);
std::optional<Image> decodePng(const std::string& data);

// Draws `image` scaled to fill an edge × edge RGBA bitmap (copy compositing, so the result's
// pixels are the scaled image's, alpha included) and encodes it as PNG, 8 bits per sample.
std::optional<std::string> drawPng(const Image& image, std::uint32_t edge);

}  // namespace appkit
