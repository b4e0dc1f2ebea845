// The delta chain and the full download.
//
// The chain starts from the installed build: its archive is rebuilt byte for byte in memory from
// the installed bundle and its recipe, the patch named after that build is downloaded into a
// private temporary file, and the patch reader's output streams straight into the tar indexer,
// which extracts it into the working stage. The staged bundle's identity names the build reached;
// from there the chain goes on, the staged bundle becoming the next source, until the target is
// reached or 64 patches have been applied. The chain runs only when the request names the target
// archive's digest, against which its result is checked.
//
// The full download streams the compressed archive through the Zstandard decoder into the
// indexer while it arrives; nothing of it is stored but the extracted tree.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/zstd_reader.h"
#include "extractor/prepare_update/documents.h"
#include "extractor/prepare_update/engine.h"
#include "extractor/prepare_update_http/artifact_url.h"
#include "extractor/prepare_update_http/download_context.h"
#include "extractor/prepare_update_http/fetch.h"
#include "extractor/stream_patch/patch_reader.h"
#include "platform/byte_writer.h"

namespace prepare_update {

using base::Error;
using base::Result;
using platform::FileKind;
using platform::Follow;
using platform::UniqueFd;

namespace {

// The largest archive, current or new, that a preparation handles (16 GiB).
constexpr std::uint64_t kMaxUpdateArchiveBytes = 17'179'869'184ull;
constexpr int kMaxPatchSteps = 64;
constexpr std::size_t kArchiveReadBuffer = 65'536;
// The window limit of the full archive's decoder (2^23 = 8 MiB).
constexpr int kFullDownloadWindowLog = 23;

// Reads a file descriptor through a buffer of its own, so that the indexer's 512-byte header
// reads do not each become a system call.
class BufferedFileReader final : public platform::ByteReader {
public:
    BufferedFileReader(platform::IoContext& io, int fd) : m_io(io), m_fd(fd), m_buffer(kArchiveReadBuffer) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty())
            return std::size_t{0};
        if (m_start == m_end) {
            std::size_t n = TRY(m_io.read(m_fd, m_buffer));
            if (n == 0)
                return std::size_t{0};
            m_start = 0;
            m_end = n;
        }
        std::size_t n = std::min(out.size(), m_end - m_start);
        std::memcpy(out.data(), m_buffer.data() + m_start, n);
        m_start += n;
        return n;
    }

private:
    platform::IoContext& m_io;
    int m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

// Ends a stream after limit bytes, whatever follows.
class CutOffReader final : public platform::ByteReader {
public:
    CutOffReader(platform::ByteReader& source, std::uint64_t limit) : m_source(source), m_left(limit) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (m_left == 0)
            return std::size_t{0};
        if (out.size() > m_left)
            out = out.first(static_cast<std::size_t>(m_left));
        std::size_t n = TRY(m_source.read(out));
        m_left -= n;
        return n;
    }

private:
    platform::ByteReader& m_source;
    std::uint64_t m_left;
};

// A rebuilt archive, held whole in memory: the patch reads its source at arbitrary positions.
class SourceBuffer {
public:
    // The size comes from a recipe that nothing has verified yet, so a size this machine cannot
    // hold (over half of its physical memory) is refused before any allocation, and a failed
    // allocation is an error; either ends the chain instead of the process.
    static Result<SourceBuffer> allocate(platform::IoContext& io, std::uint64_t size) {
        const std::uint64_t physical = io.physicalMemoryBytes();
        if ((physical != 0 && size > physical / 2) || size > SIZE_MAX)
            return base::fail(Error::OutOfMemory);
        SourceBuffer buffer;
        buffer.m_size = static_cast<std::size_t>(size);
        // Left uninitialised: the rebuild writes every byte before anything reads it.
        buffer.m_bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(buffer.m_size, 1)]);
        if (!buffer.m_bytes)
            return base::fail(Error::OutOfMemory);
        return buffer;
    }

    std::uint8_t* data() { return m_bytes.get(); }
    std::size_t size() const { return m_size; }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size = 0;
};

// Fills a SourceBuffer; anything beyond its size is ArchiveSizeMismatch.
class SourceWriter final : public platform::ByteWriter {
public:
    explicit SourceWriter(SourceBuffer& target) : m_target(target) {}
    std::size_t filled() const { return m_filled; }

protected:
    Result<void> drain(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > m_target.size() - m_filled)
            return base::fail(Error::ArchiveSizeMismatch);
        std::memcpy(m_target.data() + m_filled, bytes.data(), bytes.size());
        m_filled += bytes.size();
        return base::ok();
    }

private:
    SourceBuffer& m_target;
    std::size_t m_filled = 0;
};

// Rebuilds the archive of the tree at treePath (the folder named like recipe.root, its last
// component not followed) into memory.
Result<SourceBuffer> rebuildSource(std::pmr::memory_resource* allocator, platform::IoContext& io,
                                   const archive_recipe::ArchiveRecipe& recipe, const std::string& treePath) {
    SourceBuffer source = TRY(SourceBuffer::allocate(io, recipe.archive_size));
    UniqueFd tree = TRY(io.openDir(AT_FDCWD, treePath, Follow::No));
    SourceWriter writer(source);
    TRY(archive_recipe::reconstruct(allocator, io, recipe, tree.get(), writer));
    TRY(writer.flush());
    if (writer.filled() != source.size())
        return base::fail(Error::ArchiveSizeMismatch);
    return source;
}

// The patch file of one step: ".patch-<transaction id>-<step>.partial" in the self-extraction
// folder, closed and deleted when the step ends, however it ends.
class PatchFile {
public:
    PatchFile(platform::IoContext& io, int dir, std::string name) : m_io(io), m_dir(dir), m_name(std::move(name)) {}
    ~PatchFile() {
        if (!m_fd)
            return;
        m_fd.reset();
        (void)m_io.unlink(m_dir, m_name);
    }
    PatchFile(const PatchFile&) = delete;
    PatchFile& operator=(const PatchFile&) = delete;

    // An existing file of the name is PathAlreadyExists: something there is never trusted. (The
    // run removes the patch files of killed runs before the chain starts.)
    Result<void> create() {
        m_fd = TRY(m_io.openReadWrite(m_dir, m_name, 0600, true));
        return base::ok();
    }
    int fd() const { return m_fd.get(); }

private:
    platform::IoContext& m_io;
    int m_dir;
    std::string m_name;
    UniqueFd m_fd;
};

// The installed build's recipe: its recipe file, or, when there is none, the index of the
// installed build's retained archive.
Result<archive_recipe::Owned> baseRecipe(std::pmr::memory_resource* allocator, platform::IoContext& io,
                                                int selfExtractionDir, std::string_view baseHash) {
    auto text = readFile(io, selfExtractionDir, recipeFileName(baseHash), kRecipeFileMaxBytes);
    if (text)
        return archive_recipe::parse(allocator, *text);
    if (text.error() != Error::FileNotFound)
        return base::fail(text.error());
    UniqueFd archive = TRY(archive_recipe::openRegularFile(io, selfExtractionDir, retainedArchiveName(baseHash)));
    platform::FileStat status = TRY(io.fstat(archive.get()));
    BufferedFileReader reader(io, archive.get());
    archive_recipe::IndexOptions options;
    options.expected_size = status.size;
    return archive_recipe::indexStream(allocator, reader, options, nullptr);
}

}  // namespace

std::string patchTemporaryName(std::string_view transactionId, int step) {
    return ".patch-" + std::string(transactionId) + "-" + std::to_string(step) + ".partial";
}

bool isPatchTemporaryName(std::string_view name) {
    constexpr std::string_view prefix = ".patch-";
    constexpr std::string_view suffix = ".partial";
    constexpr std::size_t idLength = 32;
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (name.size() <= idLength + 1 || !isTransactionId(name.substr(0, idLength)) || name[idLength] != '-')
        return false;
    const std::string_view step = name.substr(idLength + 1);
    for (int i = 0; i < kMaxPatchSteps; ++i) {
        if (step == std::to_string(i))
            return true;
    }
    return false;
}

Result<archive_recipe::Owned> Engine::patchChain() {
    // A patch's checksums cover neither its source nor its output, so only the target archive's
    // digest can tell a chain that went astray (a patch made from another build under the
    // installed build's name) from the target. Without it the chain is not tried.
    if (!m_request.tar_sha256)
        return base::fail(Error::UnverifiableUpdatePatch);
    archive_recipe::Owned current = TRY(baseRecipe(m_allocator, m_io, m_selfExtractionDir, m_request.base_hash));
    std::string currentHash = m_request.base_hash;
    std::string currentTree = m_request.app_bundle_path;
    std::set<std::string, std::less<>> seen;
    const std::string patchPrefix = artifactNamePrefix(m_request.channel, m_request.platform, m_request.arch);

    for (int step = 0; step < kMaxPatchSteps; ++step) {
        TRY(m_io.checkCancel());
        if (!seen.insert(currentHash).second)
            return base::fail(Error::UpdatePatchCycle);
        if (current.recipe().archive_size > kMaxUpdateArchiveBytes)
            return base::fail(Error::UpdateArchiveTooLarge);

        SourceBuffer source = TRY(rebuildSource(m_allocator, m_io, current.recipe(), currentTree));

        if (step == 0) {
            // The installed archive was just rebuilt from its recipe: the recipe is proven, and
            // the retained archive is no longer needed.
            TRY(atomicJson(m_io, m_selfExtractionDir, recipeFileName(m_request.base_hash), current.recipe()));
            const std::string retained = retainedArchiveName(m_request.base_hash);
            auto status = m_io.stat(m_selfExtractionDir, retained, Follow::No);
            if (status) {
                if (status->kind != FileKind::File)
                    return base::fail(Error::InvalidUpdatePath);
                TRY(m_io.unlink(m_selfExtractionDir, retained));
            } else if (status.error() != Error::FileNotFound) {
                return base::fail(status.error());
            }
        }

        if (m_workingStage) {
            platform::FileStat status = TRY(m_io.stat(m_appParentDir, m_workingStageName, Follow::No));
            if (status.kind != FileKind::Directory)
                return base::fail(Error::InvalidUpdateStage);
            TRY(platform::removeTree(m_io, m_appParentDir, m_workingStageName));
            m_workingStage = false;
        }

        PatchFile patch(m_io, m_selfExtractionDir, patchTemporaryName(m_request.transaction_id, step));
        TRY(patch.create());
        {
            std::pmr::string url = TRY(artifactUrl(m_allocator, m_request.base_url, patchPrefix + currentHash + ".patch",
                                                   m_request.transaction_id));
            prepare_update_http::download::Context sink{m_io, patch.fd()};
            TRY(prepare_update_http::fetch(m_allocator, m_io, url, sink));
        }

        stream_patch::PatchHeader header = TRY(stream_patch::readPatchHeader(m_io, patch.fd()));
        stream_patch::Block control;
        TRY(control.init(m_allocator, m_io, patch.fd(), header.controlOffset(), header.control_length));
        stream_patch::Block diff;
        TRY(diff.init(m_allocator, m_io, patch.fd(), header.diffOffset(), header.diff_length));
        stream_patch::Block extra;
        TRY(extra.init(m_allocator, m_io, patch.fd(), header.extraOffset(), header.extra_length));
        if (header.new_size > kMaxUpdateArchiveBytes)
            return base::fail(Error::UpdateArchiveTooLarge);
        stream_patch::PatchReader reader(m_io, stream_patch::MemorySource{source.data(), source.size()},
                                         header.new_size, std::move(control), std::move(diff), std::move(extra));

        TRY(m_io.makeDir(m_appParentDir, m_workingStageName, 0700));
        m_workingStage = true;
        auto indexed = [&]() -> Result<archive_recipe::Owned> {
            UniqueFd stage = TRY(m_io.openDir(m_appParentDir, m_workingStageName, Follow::No));
            archive_recipe::ExtractTarget target;
            target.io = &m_io;
            target.destination_dir = stage.get();
            archive_recipe::IndexOptions options;
            options.expected_size = header.new_size;
            auto result = archive_recipe::indexStream(m_allocator, reader, options, &target);
            if (!result && reader.error())
                return base::fail(*reader.error());
            return result;
        }();
        const bool patchDone = reader.done();
        reader.deinit();
        if (!indexed)
            return base::fail(indexed.error());
        if (!patchDone)
            return base::fail(Error::IncompleteUpdatePatch);

        extractor::PrepareIdentityView identity =
            TRY(stageIdentityAt(indexed->recipe(), m_workingStageName, VerifyTree::No));
        if (identity.hash == m_request.hash) {
            if (identity.version != m_request.version)
                return base::fail(Error::InvalidUpdateIdentity);
            if (m_request.tar_size && *m_request.tar_size != indexed->recipe().archive_size)
                return base::fail(Error::ArchiveSizeMismatch);
            if (m_request.tar_sha256 && *m_request.tar_sha256 != indexed->recipe().archive_sha256)
                return base::fail(Error::ArchiveHashMismatch);
            return std::move(*indexed);
        }
        currentHash = identity.hash;
        currentTree = m_workingStagePath + "/" + std::string(indexed->recipe().root);
        current = std::move(*indexed);
    }
    return base::fail(Error::UpdatePatchChainTooLong);
}

Result<void> Engine::FullDownloadContext::consume(platform::ByteReader& body) {
    auto decoder = archive_recipe::ZstdReader::create(body, kFullDownloadWindowLog, archive_recipe::ZstdChecksum::Verify);
    if (!decoder)
        return base::fail(decoder.error());
    // One byte past the largest archive, so that an archive above it fails in the indexer.
    CutOffReader decoded(**decoder, kMaxUpdateArchiveBytes + 1);

    archive_recipe::ExtractTarget target;
    target.io = &engine->m_io;
    target.destination_dir = workingStageDir;
    archive_recipe::IndexOptions options;
    options.expected_size = engine->m_request.tar_size;
    auto indexed = archive_recipe::indexStream(engine->m_allocator, decoded, options, &target);
    target.root_dir.reset();
    if (!indexed) {
        if (auto reason = (*decoder)->lastError())
            return base::fail(*reason);
        return base::fail(indexed.error());
    }
    if (indexed->recipe().archive_size > kMaxUpdateArchiveBytes)
        return base::fail(Error::UpdateArchiveTooLarge);
    recipe.emplace(std::move(*indexed));
    return base::ok();
}

Result<archive_recipe::Owned> Engine::fullDownload(int workingStageDir) {
    std::pmr::string url =
        TRY(artifactUrl(m_allocator, m_request.base_url, m_request.artifact_file, m_request.transaction_id));
    FullDownloadContext context;
    context.engine = this;
    context.workingStageDir = workingStageDir;
    TRY(prepare_update_http::fetch(m_allocator, m_io, url, context));
    if (!context.recipe)
        return base::fail(Error::Unexpected);
    return std::move(*context.recipe);
}

}  // namespace prepare_update
