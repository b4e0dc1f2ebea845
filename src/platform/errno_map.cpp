/*
 * Translates errno values into the named errors callers branch on. A value without a case becomes
 * Unexpected, so the original number cannot be recovered from the result.
 */
#include "platform/errno_map.h"

#include <cerrno>

namespace platform {

base::Error errorFromErrno(int errnoValue) {
    using base::Error;
    switch (errnoValue) {
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::NotDir;
    case ELOOP: return Error::SymLinkLoop;
    case EEXIST: return Error::PathAlreadyExists;
    // Both refusals share one name, so callers cannot tell a missing permission from a forbidden
    // operation.
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENOMEM: return Error::OutOfMemory;
    case ENOSPC: return Error::NoSpaceLeft;
    case EISDIR: return Error::IsDir;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EROFS: return Error::ReadOnlyFileSystem;
    case ENOTEMPTY: return Error::DirNotEmpty;
    case EXDEV: return Error::RenameAcrossMountPoints;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case EIO: return Error::InputOutput;
    default: return Error::Unexpected;
    }
}

}  // namespace platform
