// The delta chain and the full download. Both need the artifact download and the streaming patch
// reader, which this build does not carry yet: until they land, each fails with RoleNotAvailable
// before touching anything, so a preparation that has to build a stage fails with that name after
// the fallback line, while reusing an existing prepared stage works in full.
#include "extractor/prepare_update/engine.h"

namespace prepare_update {

using base::Error;
using base::Result;

Result<archive_recipe::Owned> Engine::patchChain() { return base::fail(Error::RoleNotAvailable); }

Result<void> Engine::FullDownloadContext::consume(platform::ByteReader&) { return base::fail(Error::RoleNotAvailable); }

Result<archive_recipe::Owned> Engine::fullDownload(int) { return base::fail(Error::RoleNotAvailable); }

}  // namespace prepare_update
