// The self-extraction install: the role of the extractor inside a self-extracting application
// bundle. Such a bundle holds the extractor in Contents/MacOS, and in Contents/Resources the
// document metadata.json (identifier, name, channel, hash) and the application itself as one
// Zstandard-compressed tar archive named <hash>.tar.zst.
//
// The bundle path (two levels above the executable's folder) must be an application bundle that
// does not hold the channel root (InvalidInstallLocation, before anything changes). The install
// takes the channel root's lock (HOME/Library/Application Support/<identifier>/<channel>), shared
// with the uninstall and the update preparation (InstallationBusy when another holds it), sweeps
// temporary files of killed atomic writes there, extracts the archive into the scratch folder
// "self-extraction.partial" while recording its recipe, and checks the extracted bundle's identity.
// One swap then puts the new application at the bundle path and the self-extracting bundle in its
// place, from where it moves to "<bundle>.previous", so the bundle path holds a complete bundle at
// every instant. The scratch folder is published as "self-extraction" (a failure swaps the old
// bundle back), the old bundle deleted, the uninstall manager installed and the application
// launched with `open -n`. Progress and the outcome go to the installer window, or to standard
// error without a display; the lock is held until the install ends, the window dismissed.
//
// Leftovers of an interrupted run are repaired by the next one: a stale scratch folder is
// recreated, "<bundle>.previous" without a bundle is moved back first, a stale previous bundle is
// deleted, and an interrupted publication is completed from "self-extraction.previous".
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "extractor/main/installer_window.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"

namespace extractor {

// Contents/Resources/metadata.json of a self-extracting bundle; other keys are skipped.
struct InstallerMetadata {
    std::string identifier;
    std::string name;
    std::string channel;
    std::string hash;
};

// metadata.json is read through a non-blocking open and is at most this long (StreamTooLong).
inline constexpr std::size_t kInstallerMetadataMaxBytes = 1'048'576;

// Parses the document: four required string keys, each at most once; unknown keys are skipped.
// JSON reader errors come back under their own names.
base::Result<InstallerMetadata> parseInstallerMetadata(std::string_view text);

// A build hash as it may name files: not empty, only 0-9, A-Z, a-z, "_" and "-".
bool isArchiveHash(std::string_view hash);

// Makes sure the channel root exists, refuses anything but folders named "self-extraction",
// "self-extraction.previous" and "self-extraction.partial" in it (InvalidUninstallLocation),
// recreates "self-extraction.partial" empty, and returns the path of "self-extraction".
base::Result<std::string> prepareMacosSelfExtractionRoot(platform::IoContext& io, std::string_view home,
                                                         std::string_view identifier, std::string_view channel);

// Extracts the archive file (a regular file, else InvalidInstaller; a link as its last component
// is not followed) into the scratch folder; see extractInstallArchiveReader.
base::Result<void> extractInstallArchive(platform::IoContext& io, std::pmr::memory_resource* allocator,
                                         std::string_view archivePath, std::string_view scratchPath,
                                         std::string_view hash);

// Checks the hash (InvalidArchiveHash), makes the scratch folder private (0700), decompresses the
// reader with an 8 MiB window (content checksums verified where a frame has one), extracts the tar
// archive's root folder into the scratch folder while building its recipe, and writes the recipe
// as <hash>.recipe.json (mode 0600, synced) beside it. A recipe text over 128 MiB is
// RecipeTooLarge. What was extracted stays on failure; the caller removes the scratch folder.
base::Result<void> extractInstallArchiveReader(platform::IoContext& io, std::pmr::memory_resource* allocator,
                                               platform::ByteReader& compressed, std::string_view scratchPath,
                                               std::string_view hash);

// Replaces the state folder by the scratch folder, keeping the old state as "<state>.previous"
// until the new one is in place; a missing state folder beside an existing previous one is first
// recovered by moving the previous one back.
base::Result<void> publishExtractionState(platform::IoContext& io, std::string_view scratchPath,
                                          std::string_view statePath);

// The whole install; HOME comes from the process environment, the I/O context is the process's.
base::Result<void> runSelfExtractionInstall(InstallerWindow& window = nativeInstallerWindow());

}  // namespace extractor

template <>
struct base::json::Record<extractor::InstallerMetadata> {
    using V = extractor::InstallerMetadata;
    static constexpr FieldDesc fields[] = {
        required<&V::identifier>("identifier"),
        required<&V::name>("name"),
        required<&V::channel>("channel"),
        required<&V::hash>("hash"),
    };
};
