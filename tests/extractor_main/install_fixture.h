// Self-extracting bundles made at test time: a sample application tree, archived by an
// independent tar writer and compressed by the zstd tool, placed with metadata.json beside a
// launcher into Downloads/<name>.app. Also a description of a tree on disk for comparisons, the
// recipe rebuild, and the paths of an installation below a sandbox HOME.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

enum class TarWriter { GnuUstar, GnuGnu, GnuPax, PythonTarfile };
enum class Compression { Checksum, NoChecksum, TwoFrames };

struct SampleApp {
    std::string identifier = "com.example.app";
    std::string name = "Example";
    std::string channel = "stable";
    std::string hash = "b1";
    std::string version = "1.0.0";
    // Bytes of Contents/Resources/uninstall; the extractor's own bytes for a working manager.
    std::string managerSource;
    // Folder name of the archive's root; empty: the bundle name for name and channel.
    std::string rootName;
};

std::string bundleFolderName(const SampleApp& app);

// Writes the sample tree <parent>/<root name> (files, an empty file, a larger file, a symbolic
// link, a hard link, folders with their own modes) and returns its path.
std::string makeSampleApp(const std::string& parent, const SampleApp& app);

// Archives <parent>/<root> into tarPath with the given writer.
void makeTar(const std::string& parent, const std::string& root, const std::string& tarPath, TarWriter writer);

// Compresses tarPath into zstPath.
void compressTar(const std::string& tarPath, const std::string& zstPath, Compression compression);

// <folder>/<bundleName> with Contents/MacOS/<launcher> (a copy of launcherSource, mode 0755),
// Contents/Resources/metadata.json (metadataJson) and Contents/Resources/<hash>.tar.zst.
std::string makeSelfExtractingBundle(const std::string& folder, const std::string& bundleName,
                                     const std::string& launcherSource, const std::string& metadataJson,
                                     const std::string& hash, const std::string& zstPath);

std::string metadataJson(const SampleApp& app);

// One line per entry below root, sorted: relative path, kind, permission bits, and the content
// (files) or link target (links); hard links share one "inode group" number. The root's own mode
// comes first.
std::vector<std::string> describeTree(const std::string& root);

// Rebuilds the archive from the recipe file and the tree; empty on failure (with a test failure).
std::string rebuildArchive(const std::string& recipePath, const std::string& root);

// Names of the entries of a folder, sorted.
std::vector<std::string> listFolder(const std::string& folder);

unsigned modeOf(const std::string& path);

}  // namespace testing_support
