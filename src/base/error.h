// The program-wide error set. An error's name is the only text that reports it: it is what
// reaches standard error and the update result's message, so the names below are spelled
// exactly as they are reported.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

enum class Error : std::uint16_t {
    // Platform layer and I/O context (errno translations live in platform/errno_map).
    FileNotFound,
    NotDir,
    IsDir,
    SymLinkLoop,
    PathAlreadyExists,
    AccessDenied,
    OutOfMemory,
    NoSpaceLeft,
    NameTooLong,
    BadPathName,              // a path holding a NUL byte
    ReadOnlyFileSystem,
    DirNotEmpty,
    RenameAcrossMountPoints,
    ProcessFdQuotaExceeded,
    InputOutput,
    ReadFailed,
    WriteFailed,
    StreamTooLong,            // a bounded reader reached its cap
    EnvironmentVariableNotFound,
    Canceled,                 // a task of the I/O context was cancelled
    Unexpected,               // an errno or library code without a name of its own
    RoleNotAvailable,         // the dispatch chose a role this build does not carry yet

    // JSON reader.
    SyntaxError,
    UnexpectedEndOfInput,
    UnexpectedToken,          // a value of the wrong JSON type
    UnknownField,
    DuplicateField,
    MissingField,
    InvalidEnumTag,
    Overflow,
    InvalidCharacter,
    InvalidNumber,

    // Archive paths, recipes and verification.
    InvalidArchivePath,
    InvalidLinkTarget,
    NotRegularFile,
    FileSizeMismatch,
    FileHashMismatch,
    InvalidRecipe,
    RecipeTooLarge,
    DuplicateArchivePath,
    NonDirectoryArchiveAncestor,
    ArchiveSizeMismatch,
    ArchiveHashMismatch,
    InvalidArchiveHash,
    MissingStagedPath,
    UnexpectedStagedPath,
    StagedEntryTypeMismatch,
    StagedLinkTargetMismatch,
    StagedHardlinkTargetMismatch,
    PathTraversal,
    SymlinkCycle,

    // Tar reading.
    TruncatedTar,
    InvalidTarSize,
    InvalidTarNumber,
    InvalidTarChecksum,
    InvalidTarTrailer,
    InvalidPaxRecord,
    UnsupportedTarType,
    TarUnsupportedFileType,
    TarHeadersTooBig,
    TarExtensionTooLarge,
    MultipleArchiveRoots,
    InvalidArchiveRoot,
    TooManyArchiveEntries,
    UnexpectedEndOfStream,

    // Installation manager.
    InvalidArguments,
    InvalidInstallerUiPreview,
    InvalidInstaller,
    InvalidInstallLocation,
    InvalidInstallIdentity,
    InvalidInstalledIdentity,
    InvalidUninstallLocation,
    InvalidUninstallManifest,
    InvalidUninstallManager,
    InstallationBusy,         // another install, uninstall or update preparation holds the channel root's lock
    InvalidUpdatePlan,
    InvalidUpdatePath,
    InvalidUpdateIdentity,
    InvalidUpdateHelper,
    InvalidUpdateStage,
    InvalidUpdateArchive,
    InvalidUpdateLock,
    InvalidInterruptedUpdateStage,
    InvalidOrphanedUpdateStage,
    InvalidParentProcess,
    InvalidPreparedUpdate,
    MissingUpdateHome,
    ParentProcessWaitTimedOut,
    UpdateStageAlreadyExists,
    UpdateTargetMissing,
    UpdateRollbackFailed,
    UpdateArchiveTooLarge,
    UpdateDocumentTooLarge,
    UpdateRecipeHashMismatch,
    PreparedRecipeHashMismatch,
    Streaming,                // an update payload that cannot be read as a stream (not a regular file)

    // Update preparation.
    InvalidPrepareRequest,
    UpdatePreparationBusy,
    InvalidUpdateUrl,
    InsecureUpdateUrl,
    InvalidUpdateRedirect,
    UnsafeUpdateRedirect,
    UpdateRedirectDowngrade,
    UpdateRedirectLocationMissing,
    TooManyUpdateRedirects,
    UpdateHttpStatus,
    UpdateArtifactNotFound,
    UpdateDownloadTimeout,
    UpdateDownloadTooLarge,
    TruncatedUpdateDownload,
    EmptyUpdateDownload,
    UpdatePatchCycle,
    UpdatePatchChainTooLong,
    IncompleteUpdatePatch,
    CorruptPatch,
    PatchChecksumMismatch,
    PatchWindowTooLarge,
    UnsupportedPatchDictionary,
    TruncatedPatchSource,
    UnverifiableUpdatePatch,  // no archive digest in the request to check a patch chain's result against

    // HTTPS client (downloads): connecting, TLS and the HTTP exchange itself.
    UnknownHostName,          // name resolution found no address
    ConnectionRefused,        // no connection could be made
    ConnectionTimedOut,
    ConnectionResetByPeer,    // sending or receiving failed, or the server closed without answering
    TlsFailure,               // the TLS handshake failed
    TlsCertificateRejected,   // the server's certificate is untrusted, expired or for another host
    HttpProtocolError,        // a reply that is not valid HTTP/1.1
};

// The error's name exactly as reported.
std::string_view name(Error error);

}  // namespace base
