/*
 * Finds applications through the file system and turns their icons into PNG data. A process id
 * leads through /proc to an executable, from there to the enclosing bundle, and then to the
 * bundle's Info.plist, which supplies the identifier, name and icon file. Icons are decoded to
 * RGBA by decodePng and can be scaled and encoded again by drawPng. Nothing is cached: each lookup
 * reads the disk afresh, and failures come back as absent values or shorter lists.
 */
#include "platform/appkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/system_paths.h"

namespace appkit {
namespace {

// The content of a regular file of at most 64 MiB. Opening does not wait (a named pipe would
// wait for a writer), and anything but a regular file is refused.
std::optional<std::string> readFile(const std::string& path) {
    constexpr off_t kMaxSize = off_t{64} << 20;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // fstat looks at the descriptor already open, so the file checked is the very file read, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // The limit is checked again while reading because the file may grow after fstat. End of
        // file, an error and an oversized file all close the descriptor here, and only end of file
        // returns the content.
        if (n <= 0 || content.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxSize)) {
            ::close(fd);
            if (n == 0)
                return content;
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

std::string unescapeXml(std::string s) {
    // "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
    // first would turn it into "<".
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : kEntities) {
        size_t pos = 0;
        std::string f(from);
        while ((pos = s.find(f, pos)) != std::string::npos) {
            s.replace(pos, f.size(), to);
            // Continues after the inserted character, so a decoded "&" is not combined with the
            // text behind it: "&amp;amp;" becomes "&amp;" and stays so.
            pos += std::char_traits<char>::length(to);
        }
    }
    return s;
}

// The <string> values of a property list's top-level keys.
std::map<std::string, std::string> readInfoPlist(const std::string& bundlePath) {
    std::map<std::string, std::string> result;
    auto content = readFile(bundlePath + "/Contents/Info.plist");
    if (!content)
        return result;
    const std::string& s = *content;
    size_t pos = 0;
    // Searches the text for tags instead of parsing the XML. The offsets 5, 6 and 8 below are the
    // lengths of "<key>", "</key>" and "<string>". If a key occurs more than once, its last string
    // value wins.
    while ((pos = s.find("<key>", pos)) != std::string::npos) {
        size_t keyEnd = s.find("</key>", pos);
        if (keyEnd == std::string::npos)
            break;
        std::string key = unescapeXml(s.substr(pos + 5, keyEnd - pos - 5));
        size_t next = s.find_first_not_of(" \t\r\n", keyEnd + 6);
        // Moves past the key before its value is examined, so that the continue below cannot find
        // the same key again and loop forever.
        pos = keyEnd + 6;
        // Only a key followed directly by a string, blanks aside, is recorded; keys with other
        // kinds of value are skipped.
        if (next == std::string::npos || s.compare(next, 8, "<string>") != 0)
            continue;
        size_t valueEnd = s.find("</string>", next);
        if (valueEnd == std::string::npos)
            break;
        result[key] = unescapeXml(s.substr(next + 8, valueEnd - next - 8));
        pos = valueEnd;
    }
    return result;
}

// Treats an empty entry like a missing one, which lets callers fall back to another key.
std::optional<std::string> nonEmptyEntry(const std::map<std::string, std::string>& plist, const char* key) {
    auto it = plist.find(key);
    if (it == plist.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> bundleOfExecutable(const std::string& exe) {
    // <bundle>.app/Contents/MacOS/<file>
    size_t macos = exe.rfind("/Contents/MacOS/");
    // 16 is the length of "/Contents/MacOS/". A further slash after it means the file sits in a
    // subfolder, which does not count: "/x/A.app/Contents/MacOS/a" gives "/x/A.app", but
    // "/x/A.app/Contents/MacOS/sub/a" gives nothing.
    if (macos == std::string::npos || exe.find('/', macos + 16) != std::string::npos)
        return std::nullopt;
    std::string bundle = exe.substr(0, macos);
    if (bundle.size() < 5 || bundle.compare(bundle.size() - 4, 4, ".app") != 0)
        return std::nullopt;
    return bundle;
}

std::optional<std::string> executableOf(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::nullopt;
    std::string path(buffer, static_cast<size_t>(n));
    // Linux appends this mark to the link once the executable's file has been removed, for example
    // by an update. Without stripping it, the file name would carry the mark.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<Image> bundleIcon(const std::string& bundlePath) {
    auto plist = readInfoPlist(bundlePath);
    auto file = nonEmptyEntry(plist, "CFBundleIconFile");
    // A slash is refused so that the name can only refer to an entry directly in the Resources
    // folder.
    if (!file || file->find('/') != std::string::npos)
        return std::nullopt;
    std::string name = *file;
    // Any dot counts as an extension: "icon" becomes "icon.png", while "icon.v2" is used as it
    // stands.
    if (name.find('.') == std::string::npos)
        name += ".png";
    return decodePngFile(bundlePath + "/Contents/Resources/" + name);
}

}  // namespace

std::optional<Image> RunningApplication::icon() const {
    if (!bundlePath)
        return std::nullopt;
    return bundleIcon(*bundlePath);
}

// Absent when the id is not positive or its executable link cannot be read, as for a process that
// has ended. For a program outside a bundle only the pid and the file name are filled in.
std::optional<RunningApplication> RunningApplication::withProcessIdentifier(pid_t pid) {
    if (pid < 1)
        return std::nullopt;
    auto exe = executableOf(pid);
    if (!exe)
        return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    if (auto bundle = bundleOfExecutable(*exe)) {
        auto plist = readInfoPlist(*bundle);
        app.bundlePath = *bundle;
        app.bundleIdentifier = nonEmptyEntry(plist, "CFBundleIdentifier");
        // The name comes from the first of three sources that has one: the display name, the
        // bundle name, then the folder name without ".app".
        app.localizedName = nonEmptyEntry(plist, "CFBundleDisplayName");
        if (!app.localizedName)
            app.localizedName = nonEmptyEntry(plist, "CFBundleName");
        if (!app.localizedName)
            app.localizedName = workspace::displayName(*bundle);
        return app;
    }
    app.localizedName = exe->substr(exe->rfind('/') + 1);
    return app;
}

std::vector<RunningApplication> RunningApplication::runningApplications(const std::string& bundleIdentifier) {
    std::vector<pid_t> pids;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Keeps only entries that are a positive number from start to end; /proc also holds
            // entries such as "self" and "meminfo".
            if (end != entry->d_name && *end == '\0' && pid > 0)
                pids.push_back(static_cast<pid_t>(pid));
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting is what gives the process-id order.
    std::sort(pids.begin(), pids.end());
    std::vector<RunningApplication> result;
    for (pid_t pid : pids) {
        auto exe = executableOf(pid);
        // Drops processes outside a bundle before any Info.plist is read.
        if (!exe || !bundleOfExecutable(*exe))
            continue;
        auto app = withProcessIdentifier(pid);
        // The process may have ended since the check above, hence the test of app. An application
        // without an identifier is an absent optional and matches no argument.
        if (app && app->bundleIdentifier == bundleIdentifier)
            result.push_back(std::move(*app));
    }
    return result;
}

namespace workspace {

std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) {
    // The order matters: with the same identifier in both folders, the one in "/Applications" is
    // returned. A folder that cannot be opened is passed over.
    for (const char* folder : {"/Applications", "/System/Applications"}) {
        std::string base = platform::systemPath(folder);
        DIR* dir = opendir(base.c_str());
        if (dir == nullptr)
            continue;
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
                names.push_back(name);
        }
        closedir(dir);
        // Sorting makes the choice repeatable when several bundles in a folder share the
        // identifier: the first by name wins.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            std::string path = base + "/" + name;
            auto plist = readInfoPlist(path);
            auto id = plist.find("CFBundleIdentifier");
            if (id != plist.end() && id->second == bundleIdentifier)
                return path;
        }
    }
    return std::nullopt;
}

std::optional<Image> iconForFile(const std::string& path) { return bundleIcon(path); }

std::string displayName(const std::string& path) {
    std::string name = path;
    // Trailing slashes go first, otherwise the last component would be empty: "/x/Name.app/" gives
    // "Name".
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    name = name.substr(name.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.resize(name.size() - 4);
    return name;
}

}  // namespace workspace

std::optional<Image> decodePng(const std::string& data) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
        return std::nullopt;
    // The pixels are allocated from the header's size before any are decoded; an application
    // icon is never larger than this, and a file that claims more is not trusted.
    constexpr png_uint_32 kMaxEdge = 4096;
    // With edges limited to 4096 the buffer below is at most 4096 * 4096 * 4 bytes, or 64 MiB.
    // Leaving here skips the finishing read, so libpng's state has to be freed by hand.
    if (png.width > kMaxEdge || png.height > kMaxEdge) {
        png_image_free(&png);
        return std::nullopt;
    }
    // Asking for RGBA makes libpng convert palette, grey and 16-bit images, so that each pixel
    // takes four bytes as Image requires.
    png.format = PNG_FORMAT_RGBA;
    Image image;
    image.width = png.width;
    image.height = png.height;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    if (image.width == 0 || image.height == 0)
        return std::nullopt;
    return image;
}

std::optional<Image> decodePngFile(const std::string& path) {
    auto data = readFile(path);
    if (!data)
        return std::nullopt;
    return decodePng(*data);
}

std::optional<std::string> drawPng(const Image& image, std::uint32_t edge) {
    // The loops below index rgba by width and height without further checks, so a buffer that is
    // too short must be refused here.
    if (image.width == 0 || image.height == 0 || edge == 0 ||
        image.rgba.size() < size_t{image.width} * image.height * 4)
        return std::nullopt;
    // Each target pixel averages the source pixels its square covers (at least one), in
    // premultiplied form so that transparent pixels do not darken the edges.
    std::vector<std::uint8_t> out(size_t{edge} * edge * 4);
    for (std::uint32_t ty = 0; ty < edge; ++ty) {
        // Source rows y0 up to but not including y1 belong to target row ty. Shrinking 3 rows to 2
        // gives rows 0 to 1 and 1 to 3; enlarging 1 row to 2 would leave an empty range, which max
        // widens to one row. The product is formed in 64 bits so that it cannot overflow. Columns
        // work the same way, independently, so the aspect ratio is not kept.
        std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{ty} * image.height / edge);
        std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{ty + 1} * image.height / edge));
        for (std::uint32_t tx = 0; tx < edge; ++tx) {
            std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{tx} * image.width / edge);
            std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{tx + 1} * image.width / edge));
            double r = 0, g = 0, b = 0, a = 0;
            double count = 0;
            for (std::uint32_t y = y0; y < y1; ++y)
                for (std::uint32_t x = x0; x < x1; ++x) {
                    const std::uint8_t* p = &image.rgba[(size_t{y} * image.width + x) * 4];
                    double alpha = p[3] / 255.0;
                    r += p[0] * alpha;
                    g += p[1] * alpha;
                    b += p[2] * alpha;
                    a += p[3];
                    count += 1;
                }
            std::uint8_t* q = &out[(size_t{ty} * edge + tx) * 4];
            double meanAlpha = a / count;
            // Undoes the premultiplication, since r, g and b are sums weighted by alpha. One
            // opaque pixel with red 255 beside a transparent one gives r = 255, a = 255 and count
            // = 2, so meanAlpha is 127.5 and scale is 1: red stays 255 and alpha becomes 128. A
            // fully transparent square takes scale 0, which avoids dividing by zero.
            double scale = meanAlpha > 0 ? 255.0 / (meanAlpha * count) : 0;
            q[0] = static_cast<std::uint8_t>(std::clamp(r * scale + 0.5, 0.0, 255.0));
            q[1] = static_cast<std::uint8_t>(std::clamp(g * scale + 0.5, 0.0, 255.0));
            q[2] = static_cast<std::uint8_t>(std::clamp(b * scale + 0.5, 0.0, 255.0));
            q[3] = static_cast<std::uint8_t>(std::clamp(meanAlpha + 0.5, 0.0, 255.0));
        }
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = edge;
    png.height = edge;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Encodes once just to learn the size, so that the buffer can be allocated before the real
    // write.
    if (!png_image_write_get_memory_size(png, size, 0, out.data(), 0, nullptr))
        return std::nullopt;
    std::string encoded(size, '\0');
    if (!png_image_write_to_memory(&png, encoded.data(), &size, 0, out.data(), 0, nullptr))
        return std::nullopt;
    // The write stores the number of bytes it produced in size, and the string is cut to match.
    encoded.resize(size);
    return encoded;
}

}  // namespace appkit
