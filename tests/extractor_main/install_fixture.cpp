/*
 * Builds installer test input on disk and reads results back as strings that tests can compare.
 * The building functions form a chain joined only by paths: a sample tree is written, archived by
 * an outside tar writer, compressed with zstd, and copied into a bundle beside its metadata and
 * launcher. Each step needs the files of the step before it. A failed command is recorded as a
 * test failure but does not stop the chain, so later steps may then fail as well. The reading half
 * describes a tree line by line or rebuilds an archive from a recipe.
 */
#include "install_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory_resource>

#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "platform/byte_writer.h"
#include "platform/io_context.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Quotes text as one shell word. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string sq(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// ASSERT_EQ returns from this function only. The caller goes on after a failed command, and the
// command text is printed with the failure.
void shell(const std::string& command) { ASSERT_EQ(runShell(command), 0) << command; }

}  // namespace

// The stable channel leaves no mark in the name: Example gives Example.app, while on canary it
// gives Example-canary.app.
std::string bundleFolderName(const SampleApp& app) {
    return app.channel == "stable" ? app.name + ".app" : app.name + "-" + app.channel + ".app";
}

std::string makeSampleApp(const std::string& parent, const SampleApp& app) {
    std::string root = parent + "/" + (app.rootName.empty() ? bundleFolderName(app) : app.rootName);
    makeDirs(root + "/Contents/MacOS");
    makeDirs(root + "/Contents/Resources/Lyrics/private");
    writeFile(root + "/Contents/MacOS/" + app.name, "#!/bin/sh\necho running\n", 0755);
    writeFile(root + "/Contents/Resources/version.json",
              "{\"identifier\":\"" + app.identifier + "\",\"name\":\"" + app.name + "\",\"channel\":\"" + app.channel +
                  "\",\"version\":\"" + app.version + "\",\"hash\":\"" + app.hash + "\"}",
              0644);
    writeFile(root + "/Contents/Resources/uninstall", app.managerSource.empty() ? "manager" : app.managerSource, 0755);
    writeFile(root + "/Contents/Resources/empty", "", 0600);
    // The content is the same on each run, and the largest product, 69999 * 7919, still fits in an
    // int. The version is appended on writing, so two versions differ in this file: with 1.0.0 it
    // has 70005 bytes.
    std::string data;
    for (int i = 0; i < 70000; ++i)
        data += static_cast<char>((i * 7919 + i / 13) & 0xFF);
    writeFile(root + "/Contents/Resources/data.bin", data + app.version, 0644);
    writeFile(root + "/Contents/Resources/Lyrics/private/notes.txt", "a line\n", 0600);
    // The relative target is resolved from Contents/MacOS, where the link lies, so it still works
    // after the tree is moved.
    shell("ln -s ../Resources " + sq(root + "/Contents/MacOS/Resources"));
    // Both names share one inode, which describeTree reports as a group.
    shell("ln " + sq(root + "/Contents/Resources/data.bin") + " " + sq(root + "/Contents/Resources/data-copy.bin"));
    ::chmod((root + "/Contents/Resources/Lyrics/private").c_str(), 0700);
    ::chmod((root + "/Contents/Resources/Lyrics").c_str(), 0750);
    ::chmod(root.c_str(), 0755);
    return root;
}

// Entry names in the archive begin with root, because each writer works from parent. The Python
// case changes the shell's folder first, so tarPath must be absolute there.
void makeTar(const std::string& parent, const std::string& root, const std::string& tarPath, TarWriter writer) {
    switch (writer) {
    case TarWriter::GnuUstar:
        return shell("tar --format=ustar -C " + sq(parent) + " -cf " + sq(tarPath) + " " + sq(root));
    case TarWriter::GnuGnu:
        return shell("tar --format=gnu -C " + sq(parent) + " -cf " + sq(tarPath) + " " + sq(root));
    case TarWriter::GnuPax:
        return shell("tar --format=pax -C " + sq(parent) + " -cf " + sq(tarPath) + " " + sq(root));
    case TarWriter::PythonTarfile:
        return shell("cd " + sq(parent) + " && python3 -c 'import sys, tarfile\n"
                     "with tarfile.open(sys.argv[1], \"w\") as t: t.add(sys.argv[2])' " +
                     sq(tarPath) + " " + sq(root));
    }
}

void compressTar(const std::string& tarPath, const std::string& zstPath, Compression compression) {
    switch (compression) {
    case Compression::Checksum:
        return shell("zstd -q -f --check " + sq(tarPath) + " -o " + sq(zstPath));
    case Compression::NoChecksum:
        return shell("zstd -q -f --no-check " + sq(tarPath) + " -o " + sq(zstPath));
    case Compression::TwoFrames: {
        // Split inside the archive, off any 512-byte boundary, and compress each part on its own.
        std::string a = tarPath + ".part1", b = tarPath + ".part2";
        // head takes bytes 1 to 7001 and tail starts at byte 7002, counted from 1, so nothing is
        // lost or doubled. 7001 is 13 * 512 + 345, inside the fourteenth block.
        shell("head -c 7001 " + sq(tarPath) + " > " + sq(a) + " && tail -c +7002 " + sq(tarPath) + " > " +
              sq(b));
        shell("zstd -q -f --check " + sq(a) + " -o " + sq(a + ".zst") + " && zstd -q -f " + sq(b) +
              " -o " + sq(b + ".zst"));
        // Zstandard frames may follow one another in one file, and they decompress to the joined
        // content.
        shell("cat " + sq(a + ".zst") + " " + sq(b + ".zst") + " > " + sq(zstPath));
        return;
    }
    }
}

// The values go in unescaped, so they must hold no quote, backslash or control character.
std::string metadataJson(const SampleApp& app) {
    return "{\"identifier\":\"" + app.identifier + "\",\"name\":\"" + app.name + "\",\"channel\":\"" + app.channel +
           "\",\"hash\":\"" + app.hash + "\",\"version\":\"" + app.version + "\"}";
}

// The metadata is written as given and hash only names the archive, so a test can pass a pair that
// does not agree. An empty zstPath leaves the archive out.
std::string makeSelfExtractingBundle(const std::string& folder, const std::string& bundleName,
                                     const std::string& launcherSource, const std::string& metadata,
                                     const std::string& hash, const std::string& zstPath) {
    std::string bundle = folder + "/" + bundleName;
    makeDirs(bundle + "/Contents/MacOS");
    makeDirs(bundle + "/Contents/Resources");
    shell("cp " + sq(launcherSource) + " " + sq(bundle + "/Contents/MacOS/Installer") + " && chmod 755 " +
          sq(bundle + "/Contents/MacOS/Installer"));
    writeFile(bundle + "/Contents/Resources/metadata.json", metadata);
    if (!zstPath.empty())
        shell("cp " + sq(zstPath) + " " + sq(bundle + "/Contents/Resources/" + hash + ".tar.zst"));
    return bundle;
}

// Modes are printed in decimal, so 0755 appears as 493; the sample's program gives
// "Contents/MacOS/Example 493 file 23" and then its content hash. std::hash is only sure to repeat
// within one run of the program, so compare descriptions made in the same run and do not store
// them.
std::vector<std::string> describeTree(const std::string& root) {
    std::vector<std::string> lines;
    std::map<std::pair<dev_t, ino_t>, int> groups;
    lines.push_back(". root " + std::to_string(modeOf(root)));
    // The iterator does not enter linked folders by default, so a link to a folder yields one
    // line. root must have no trailing slash, or the substr below would cut the first letter of
    // each relative path.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().string();
        std::string relative = path.substr(root.size() + 1);
        struct stat st{};
        ::lstat(path.c_str(), &st);
        std::string line = relative + " " + std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            // This replaces the line begun above, so a link is compared by its target and not by
            // its mode.
            line = relative + " link " + fs::read_symlink(path).string();
        } else if (S_ISDIR(st.st_mode)) {
            line += "dir";
        } else {
            // Inode numbers are unique only within one device, hence the pair. Groups are numbered
            // as they are met; a tree with a single group gets 1 in whatever order it is walked.
            auto key = std::make_pair(st.st_dev, st.st_ino);
            if (st.st_nlink > 1 && !groups.contains(key))
                groups.emplace(key, static_cast<int>(groups.size()) + 1);
            line += "file " + std::to_string(st.st_size) + " " + std::to_string(std::hash<std::string>{}(readFile(path)));
            if (st.st_nlink > 1)
                line += " group " + std::to_string(groups[key]);
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// ADD_FAILURE is used because the ASSERT macros cannot return from a function with a result. The
// calling test therefore goes on with an empty string.
std::string rebuildArchive(const std::string& recipePath, const std::string& root) {
    auto& io = platform::IoContext::process();
    auto* allocator = std::pmr::new_delete_resource();
    auto owned = archive_recipe::parse(allocator, readFile(recipePath));
    if (!owned) {
        ADD_FAILURE() << "recipe: " << base::name(owned.error());
        return {};
    }
    platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::MemoryWriter writer;
    auto rebuilt = archive_recipe::reconstruct(allocator, io, owned->recipe(), rootFd.get(), writer);
    // The bytes are taken only after both the rebuild and the flush have succeeded.
    if (!rebuilt || !writer.flush()) {
        ADD_FAILURE() << "rebuild failed";
        return {};
    }
    return writer.take();
}

// A folder that cannot be opened gives an empty list, just as an empty folder does, because the
// error code replaces the exception.
std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A link is not followed. The result 0 means that lstat failed, or that the entry has no mode bits
// set.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

}  // namespace testing_support
