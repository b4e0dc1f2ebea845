/*
 * Judges, reuses, publishes and discards prepared update state: a stage folder in the
 * application's parent folder, with a recipe and a record in the self-extraction folder.
 * stageIdentityAt is the common proof of a stage, for old state as well as new. commit publishes a
 * finished working stage, while reusePrepared accepts one left by an earlier run; both take the
 * record from prepared, which hashes the recipe on disk and so needs that file in place first.
 * When old state fails its checks, environment errors are returned and the other failures normally
 * lead to discardStale. m_workingStage tells whether a working stage still has to be cleaned up.
 */
#include "extractor/prepare_update/engine.h"

#include "base/diagnostics.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "extractor/prepare_update/documents.h"
#include "platform/byte_writer.h"
#include "platform/folder_listing.h"

namespace prepare_update {

using base::Error;
using base::Result;
using platform::FileKind;
using platform::UniqueFd;

namespace {

// Both "/Apps" and "/Apps/" with "X.app" give "/Apps/X.app". invalidateObsoleteRecord compares
// recorded paths byte for byte with paths built here, so a change in this form would make existing
// records look foreign.
std::string joinPath(std::string_view parent, std::string_view name) {
    std::string out(parent);
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

// Failures that say nothing about the state on disk: they end the run instead of discarding it.
bool isEnvironmentError(Error error) {
    // A full disk or a cancelled check must not cost a stage that may be good, so these errors
    // keep the state. An error not listed here, FileNotFound included, lets the caller treat the
    // state as stale; think of that before adding or removing a case.
    switch (error) {
    case Error::AccessDenied:
    case Error::OutOfMemory:
    case Error::NoSpaceLeft:
    case Error::InputOutput:
    case Error::ProcessFdQuotaExceeded:
    case Error::ReadOnlyFileSystem:
    case Error::ReadFailed:
    case Error::WriteFailed:
    case Error::Canceled:
    case Error::Unexpected:
        return true;
    default:
        return false;
    }
}

// The one place where the name-based target check of atomicJson lives.
Result<void> requireWritableTarget(platform::IoContext& io, int dir, std::string_view name) {
    // The status is that of the name itself, so a symbolic link is refused as InvalidUpdatePath
    // instead of being replaced. A missing name passes, because the first write creates the file.
    auto status = io.stat(dir, name, platform::Follow::No);
    if (status) {
        if (status->kind != FileKind::File)
            return base::fail(Error::InvalidUpdatePath);
        return base::ok();
    }
    if (status.error() == Error::FileNotFound)
        return base::ok();
    return base::fail(status.error());
}

// A real folder of exactly this name is removed; anything else there is left alone.
Result<void> removeFolderIfThere(platform::IoContext& io, int dir, std::string_view name) {
    // A missing folder is success, which lets a discard that was cut short be run again.
    auto status = io.stat(dir, name, platform::Follow::No);
    if (!status)
        return status.error() == Error::FileNotFound ? base::ok() : base::fail(status.error());
    if (status->kind != FileKind::Directory)
        return base::ok();
    return platform::removeTree(io, dir, name);
}

// Anything but a folder of this name is unlinked (a link is removed, never followed).
Result<void> removeFileIfThere(platform::IoContext& io, int dir, std::string_view name) {
    auto status = io.stat(dir, name, platform::Follow::No);
    if (!status)
        return status.error() == Error::FileNotFound ? base::ok() : base::fail(status.error());
    if (status->kind == FileKind::Directory)
        return base::ok();
    return io.unlink(dir, name);
}

// Lets reusePrepared learn a record's schema version before it asks for the full set of fields,
// which a record of another version need not have.
struct SchemaVersionOnly {
    std::uint32_t schema_version = 0;
};

// The one field recordNamesInstalledBuild needs, so that a record whose other fields do not fit
// can still be matched to the installed build.
struct HashOnly {
    std::string hash;
};

}  // namespace

}  // namespace prepare_update

template <>
struct base::json::Record<prepare_update::SchemaVersionOnly> {
    using R = prepare_update::SchemaVersionOnly;
    static constexpr FieldDesc fields[] = {required<&R::schema_version>("schema_version")};
};

template <>
struct base::json::Record<prepare_update::HashOnly> {
    using R = prepare_update::HashOnly;
    static constexpr FieldDesc fields[] = {optional<&R::hash>("hash")};
};

namespace prepare_update {

// "X.app" and transaction "t1" give "X.app.prepare-t1"; the transaction id keeps the stages of
// different transactions apart.
std::string workingStageName(std::string_view bundleName, std::string_view transactionId) {
    return std::string(bundleName) + ".prepare-" + std::string(transactionId);
}

std::string fallbackLine(Error error) {
    return "Delta preparation unavailable (" + std::string(base::name(error)) + "); streaming the full update.\n";
}

Result<void> atomicJson(platform::IoContext& io, int selfExtractionDir, const ApplyUpdatePreparedRecord& record) {
    TRY(requireWritableTarget(io, selfExtractionDir, kPreparedRecordFileName));
    // The text is complete before the file is touched, so a record that cannot be put into text
    // leaves the previous one as it was.
    std::string text = TRY(stringifyPreparedRecord(record));
    return platform::atomicWriteFile(io, selfExtractionDir, kPreparedRecordFileName, text, kPreparedRecordMode);
}

Result<void> atomicJson(platform::IoContext& io, int selfExtractionDir, std::string_view name,
                        const archive_recipe::ArchiveRecipe& recipe) {
    TRY(requireWritableTarget(io, selfExtractionDir, name));
    // The recipe is gathered in memory first, so an error while composing it leaves an existing
    // recipe file unchanged.
    platform::MemoryWriter text;
    TRY(archive_recipe::stringifyRecipe(recipe, text));
    TRY(text.flush());
    return platform::atomicWriteFile(io, selfExtractionDir, name, std::string_view(text.data()), 0600);
}

Engine::Engine(EngineSetup setup)
    : m_allocator(setup.allocator),
      m_io(*setup.io),
      m_request(std::move(setup.request)),
      m_appParentPath(std::move(setup.appParentPath)),
      m_bundleName(std::move(setup.bundleName)),
      m_selfExtractionDir(setup.selfExtractionDir),
      m_appParentDir(setup.appParentDir) {
    // The names are built from the members because setup's own strings have been moved from by
    // now. Paths serve as text for the record while the work on disk goes through the folder
    // handles, so appParentPath and appParentDir must denote the same folder.
    m_workingStageName = prepare_update::workingStageName(m_bundleName, m_request.transaction_id);
    m_preparedStageName = prepare_update::preparedStageName(m_bundleName, m_request.hash);
    m_workingStagePath = joinPath(m_appParentPath, m_workingStageName);
    m_preparedStagePath = joinPath(m_appParentPath, m_preparedStageName);
}

// The path as the record states it. File access goes through m_selfExtractionDir instead, so that
// handle must be the "self-extraction" folder of channel_root.
std::string Engine::recipePathFor(std::string_view hash) const {
    return joinPath(joinPath(m_request.channel_root, "self-extraction"), recipeFileName(hash));
}

// Proves that a stage holds one bundle folder, named as the recipe's root, and returns the
// identity found in it. The caller still has to compare hash and version with the build it
// expects.
Result<extractor::PrepareIdentityView> Engine::stageIdentityAt(const archive_recipe::ArchiveRecipe& recipe,
                                                               std::string_view stageName, VerifyTree verify) {
    UniqueFd stage = TRY(m_io.openDir(m_appParentDir, stageName));
    {
        platform::FolderListing listing(TRY(m_io.openDir(stage.get(), ".")));
        std::size_t count = 0;
        for (;;) {
            std::string_view name = TRY(listing.next());
            if (name.empty())
                break;
            // A second entry fails whatever its name, so a stray file beside the bundle is enough
            // to reject the stage.
            if (++count > 1 || name != recipe.root)
                return base::fail(Error::InvalidUpdateStage);
            platform::FileStat status = TRY(m_io.stat(stage.get(), name));
            if (status.kind != FileKind::Directory)
                return base::fail(Error::InvalidUpdateStage);
        }
        if (count == 0)
            return base::fail(Error::InvalidUpdateStage);
    }
    UniqueFd bundle = TRY(m_io.openDir(stage.get(), recipe.root));
    // The tree is checked against the recipe before version.json is read from it. VerifyTree::No
    // is for a caller that has just written the tree from the archive itself.
    if (verify == VerifyTree::Yes)
        TRY(archive_recipe::verifyTree(m_allocator, m_io, recipe, bundle.get()));
    extractor::PrepareIdentityView identity = TRY(readIdentity(m_io, bundle.get()));
    // Hash and version are checked for form alone, because invalidateObsoleteRecord also passes
    // stages of builds other than the requested one.
    if (identity.identifier != m_request.identifier || identity.channel != m_request.channel ||
        !isBuildHash(identity.hash) || !validVersion(identity.version))
        return base::fail(Error::InvalidUpdateIdentity);
    // Opened just to prove that the launcher is a regular file; the handle is closed again at
    // once.
    TRY(archive_recipe::openRegularFile(m_io, bundle.get(), "Contents/MacOS/launcher"));
    return identity;
}

// Best effort, with no error reported. The flag falls only after a successful removal, so a later
// call tries again; something other than a folder under the stage's name is left alone.
void Engine::clearStage() {
    if (!m_workingStage)
        return;
    auto status = m_io.stat(m_appParentDir, m_workingStageName);
    if (!status || status->kind != FileKind::Directory)
        return;
    if (platform::removeTree(m_io, m_appParentDir, m_workingStageName))
        m_workingStage = false;
}

Result<ApplyUpdatePreparedRecord> Engine::prepared() {
    // The size check and the digest use one open handle, so both concern the same file even if the
    // name is replaced meanwhile.
    UniqueFd recipe = TRY(archive_recipe::openRegularFile(m_io, m_selfExtractionDir, recipeFileName(m_request.hash)));
    platform::FileStat status = TRY(m_io.fstat(recipe.get()));
    if (status.size > kRecipeFileMaxBytes)
        return base::fail(Error::RecipeTooLarge);
    ApplyUpdatePreparedRecord record;
    // This digest is what a later run compares with the SHA-256 of the recipe text it reads, so it
    // is taken from the stored bytes and not from a recipe in memory.
    record.recipe_sha256 = TRY(archive_recipe::hashFile(m_io, recipe.get(), status.size));
    record.schema_version = kPreparedRecordSchemaVersion;
    record.identifier = m_request.identifier;
    record.channel = m_request.channel;
    record.platform = m_request.platform;
    record.arch = m_request.arch;
    record.version = m_request.version;
    record.hash = m_request.hash;
    record.staging_path = m_preparedStagePath;
    record.recipe_path = recipePathFor(m_request.hash);
    record.artifact_file = m_request.artifact_file;
    return record;
}

// Removes archives named by a build hash, sparing the installed build's. The requested build's own
// archive is not spared. The first error ends the pass; the callers merely report it, since the
// update is already recorded by then.
Result<void> Engine::pruneObsoleteArchives() {
    platform::FolderListing listing(TRY(m_io.openDir(m_selfExtractionDir, ".")));
    for (;;) {
        std::string_view name = TRY(listing.next());
        if (name.empty())
            return base::ok();
        if (!name.ends_with(".tar"))
            continue;
        // Four bytes are the length of ".tar". A file such as "notes.tar" stays, as "notes" is not
        // a build hash.
        std::string_view stem = name.substr(0, name.size() - 4);
        if (!isBuildHash(stem) || stem == m_request.base_hash)
            continue;
        platform::FileStat status = TRY(m_io.stat(m_selfExtractionDir, name));
        if (status.kind != FileKind::File)
            continue;
        // Unlinking the name just read does not disturb the listing of the others.
        TRY(m_io.unlink(m_selfExtractionDir, name));
    }
}

// A record that cannot be read or parsed counts as not naming the installed build, and
// discardStale then goes on to remove it.
bool Engine::recordNamesInstalledBuild() {
    auto text = readFile(m_io, m_selfExtractionDir, kPreparedRecordFileName, kPreparedRecordMaxBytes);
    if (!text)
        return false;
    HashOnly record;
    base::json::ReadOptions lenient;
    lenient.unknownKeys = base::json::UnknownKeys::Skip;
    return base::json::read(*text, record, lenient) && record.hash == m_request.base_hash;
}

Result<void> Engine::discardStale(std::string_view stageName, std::string_view recipeName, Error why) {
    base::writeDiagnostic("Discarding stale prepared update state (" + std::string(base::name(why)) + ").\n");
    // The record goes last. If removing the stage or the recipe fails, it is still there to lead a
    // later run to what remains.
    TRY(removeFolderIfThere(m_io, m_appParentDir, stageName));
    TRY(removeFileIfThere(m_io, m_selfExtractionDir, recipeName));
    // The record may name the installed build rather than the stale state (reuse reads it only
    // for the target); that record stays until a successful run replaces it.
    if (recordNamesInstalledBuild())
        return base::ok();
    return removeFileIfThere(m_io, m_selfExtractionDir, kPreparedRecordFileName);
}

// Clears away an update prepared for a third build, neither the installed nor the requested one.
// Success also covers the cases where there was nothing to clear.
Result<void> Engine::invalidateObsoleteRecord() {
    auto text = readFile(m_io, m_selfExtractionDir, kPreparedRecordFileName, kPreparedRecordMaxBytes);
    if (!text)
        return text.error() == Error::FileNotFound ? base::ok() : base::fail(text.error());
    auto parsed = parsePreparedRecord(*text);
    // The hash must have the right form before file names are made from it. A record that fails
    // here is left in place, and nothing it names is touched.
    if (!parsed || parsed->schema_version != kPreparedRecordSchemaVersion || !isBuildHash(parsed->hash))
        return base::ok();
    const ApplyUpdatePreparedRecord& record = *parsed;
    // A record of the installed build stays, and one of the requested build is for reusePrepared
    // to judge.
    if (record.hash == m_request.base_hash || record.hash == m_request.hash)
        return base::ok();

    // The names are formed afresh from the hash and the recorded paths are merely compared with
    // them, so the removals below do not act on path text out of the record.
    const std::string stageName = prepare_update::preparedStageName(m_bundleName, record.hash);
    const std::string recipeName = recipeFileName(record.hash);
    if (record.identifier != m_request.identifier || record.channel != m_request.channel ||
        record.platform != m_request.platform || record.arch != m_request.arch ||
        record.staging_path != joinPath(m_appParentPath, stageName) ||
        record.recipe_path != recipePathFor(record.hash)) {
        // Not a record of this installation's own making: what it names is never touched, but
        // the record goes so that it cannot stop every later preparation.
        TRY(removeFileIfThere(m_io, m_selfExtractionDir, kPreparedRecordFileName));
        return base::fail(Error::InvalidPreparedUpdate);
    }

    // Every name is one this system forms; a failed check below means stale state of our own.
    auto checked = [&]() -> Result<void> {
        // Read once, so the bytes that are hashed are also the bytes that are parsed.
        std::string recipeText = TRY(readFile(m_io, m_selfExtractionDir, recipeName, kRecipeFileMaxBytes));
        if (!base::isDigestText(record.recipe_sha256))
            return base::fail(Error::InvalidPreparedUpdate);
        if (sha256(recipeText) != record.recipe_sha256)
            return base::fail(Error::PreparedRecipeHashMismatch);
        archive_recipe::Owned recipe = TRY(archive_recipe::parse(m_allocator, recipeText));
        extractor::PrepareIdentityView identity =
            TRY(stageIdentityAt(recipe.recipe(), stageName, VerifyTree::Yes));
        if (identity.hash != record.hash || identity.version != record.version)
            return base::fail(Error::InvalidPreparedUpdate);
        return base::ok();
    }();
    if (!checked) {
        // Nothing is removed here, and a later run can judge the same state again.
        if (isEnvironmentError(checked.error()))
            return checked;
        return discardStale(stageName, recipeName, checked.error());
    }
    // The record is again the last to go. If the run stops after the stage is removed, the next
    // one finds the record, fails its check on the missing stage and lets discardStale finish,
    // which accepts that the stage is gone.
    TRY(platform::removeTree(m_io, m_appParentDir, stageName));
    TRY(m_io.unlink(m_selfExtractionDir, recipeName));
    return m_io.unlink(m_selfExtractionDir, kPreparedRecordFileName);
}

// True means the requested build's stage was proved and recorded anew. False means there was none,
// or a stale one was discarded, so the stage has to be built.
Result<bool> Engine::reusePrepared() {
    auto status = m_io.stat(m_appParentDir, m_preparedStageName);
    if (!status)
        return status.error() == Error::FileNotFound ? Result<bool>(false) : base::fail(status.error());
    // Something other than a folder under this name was not made by commit's rename of a stage, so
    // it is reported and not removed.
    if (status->kind != FileKind::Directory)
        return base::fail(Error::InvalidOrphanedUpdateStage);

    const std::string recipeName = recipeFileName(m_request.hash);
    // Errors of reading the record itself end the run; every other failed check below is stale
    // state of our own (the stage, its recipe and its record all carry names this system forms).
    bool recordUnreadable = false;
    auto checked = [&]() -> Result<void> {
        std::string recipeText = TRY(readFile(m_io, m_selfExtractionDir, recipeName, kRecipeFileMaxBytes));
        auto recordText = readFile(m_io, m_selfExtractionDir, kPreparedRecordFileName, kPreparedRecordMaxBytes);
        // A missing record is no failure: commit renames the stage before it writes the record, so
        // a run stopped between the two leaves a complete stage and recipe without one.
        if (!recordText && recordText.error() != Error::FileNotFound) {
            recordUnreadable = true;
            return base::fail(recordText.error());
        }
        if (recordText) {
            SchemaVersionOnly schema;
            base::json::ReadOptions lenient;
            lenient.unknownKeys = base::json::UnknownKeys::Skip;
            // Raised before the parsing because TRY leaves the lambda at once: an error in either
            // read then goes out with the flag set. It is lowered once the record is understood,
            // so that a digest mismatch below counts as stale state.
            recordUnreadable = true;
            TRY(base::json::read(*recordText, schema, lenient));
            if (schema.schema_version == kPreparedRecordSchemaVersion) {
                ApplyUpdatePreparedRecord record = TRY(parsePreparedRecord(*recordText));
                recordUnreadable = false;
                // A record of another build says nothing about this recipe, so its digest is not
                // compared. The recipe and the stage are then judged by the checks that follow.
                if (record.hash == m_request.hash) {
                    if (!base::isDigestText(record.recipe_sha256))
                        return base::fail(Error::InvalidPreparedUpdate);
                    if (sha256(recipeText) != record.recipe_sha256)
                        return base::fail(Error::PreparedRecipeHashMismatch);
                }
            }
            recordUnreadable = false;
        }
        archive_recipe::Owned recipe = TRY(archive_recipe::parse(m_allocator, recipeText));
        extractor::PrepareIdentityView identity =
            TRY(stageIdentityAt(recipe.recipe(), m_preparedStageName, VerifyTree::Yes));
        if (identity.hash != m_request.hash || identity.version != m_request.version)
            return base::fail(Error::InvalidUpdateIdentity);
        // Size and digest of the archive are optional in the request and are compared when it
        // gives them.
        if (m_request.tar_size && *m_request.tar_size != recipe.recipe().archive_size)
            return base::fail(Error::ArchiveSizeMismatch);
        if (m_request.tar_sha256 && *m_request.tar_sha256 != recipe.recipe().archive_sha256)
            return base::fail(Error::ArchiveHashMismatch);
        return base::ok();
    }();
    if (!checked) {
        if (recordUnreadable || isEnvironmentError(checked.error()))
            return base::fail(checked.error());
        TRY(discardStale(m_preparedStageName, recipeName, checked.error()));
        return false;
    }

    // Written anew even when a matching record exists. This fills in a missing record, replaces
    // one of another schema or build, and takes fields such as artifact_file from the present
    // request.
    ApplyUpdatePreparedRecord record = TRY(prepared());
    TRY(atomicJson(m_io, m_selfExtractionDir, record));
    if (auto pruned = pruneObsoleteArchives(); !pruned)
        base::writeDiagnostic("Could not remove obsolete update archives: " + std::string(base::name(pruned.error())) +
                              "\n");
    return true;
}

Result<void> Engine::commit(const archive_recipe::ArchiveRecipe& recipe) {
    // The recipe comes first so that a stage under its prepared name has its recipe beside it. The
    // record comes last, as its digest is taken from that recipe file.
    TRY(atomicJson(m_io, m_selfExtractionDir, recipeFileName(m_request.hash), recipe));
    // A prepared stage already there makes this fail instead of being overwritten. m_workingStage
    // is still set then, so clearStage can remove the working stage.
    TRY(m_io.renameNoReplace(m_appParentDir, m_workingStageName, m_appParentDir, m_preparedStageName));
    m_workingStage = false;
    auto recorded = [&]() -> Result<void> {
        ApplyUpdatePreparedRecord record = TRY(prepared());
        return atomicJson(m_io, m_selfExtractionDir, record);
    }();
    // A stage that could not be recorded is taken back. The caller receives the recording error,
    // whether or not that removal succeeds.
    if (!recorded) {
        (void)platform::removeTree(m_io, m_appParentDir, m_preparedStageName);
        return recorded;
    }
    if (auto pruned = pruneObsoleteArchives(); !pruned)
        base::writeDiagnostic("Could not remove obsolete update archives: " + std::string(base::name(pruned.error())) +
                              "\n");
    return base::ok();
}

}  // namespace prepare_update
