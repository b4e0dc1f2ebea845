// The reader of a retained update payload: a plain ustar archive of one application bundle,
// extracted into a fresh, empty update stage folder.
//
// The archive is read once, front to back, through a 4096-byte window; file data is written
// straight from the window. Entries: regular files ("0" or a zero byte), symbolic links ("2",
// target in the entry's data, at most 1024 bytes), folders ("5"), and pax extended headers
// ("x", "g") whose records may not change a path, link path or size. Owners, times, the header
// checksum and the link-name field are not used. The archive must end with its zero block.
//
// Everything is created relative to the stage folder without following a symbolic link at any
// component; a path that would lead through one, that starts with "/" or "\", has ":" as its
// second byte or holds a ".." component is PathTraversal. Links stay inside the bundle: a link's
// target is walked from the link's folder through the folders and links extracted before it, and
// one that climbs above the bundle's root folder (the first component of the link's path), that
// goes up from a name not extracted as a folder, or that is absolute, is PathTraversal, as are a
// link beside the bundle and a link entry over an extracted link. Modes keep only their
// permission bits (0777); a missing or zero mode is 0666. On failure, what was created stays for
// the caller to remove with the stage.
#pragma once

#include "base/result.h"
#include "platform/io_context.h"

namespace extractor {

// The largest symbolic link target a payload may carry, in bytes.
inline constexpr std::size_t kMaxPayloadLinkTarget = 1024;

// Extracts the tar open at tarFd (read from its current position) into the folder stageDir.
base::Result<void> extractPayloadTar(platform::IoContext& io, int tarFd, int stageDir);

}  // namespace extractor
