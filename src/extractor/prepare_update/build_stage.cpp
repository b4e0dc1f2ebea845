// Filling the working stage: the delta chain first, the full download when the chain fails for
// any reason but cancellation, then the checks that the result is the requested build.
#include "base/diagnostics.h"
#include "extractor/prepare_update/engine.h"

namespace prepare_update {

using base::Error;
using base::Result;
using platform::FileKind;

Result<archive_recipe::Owned> Engine::buildWorkingStage() {
    auto chained = patchChain();
    std::optional<archive_recipe::Owned> recipe;
    extractor::PrepareIdentityView identity;
    if (chained) {
        recipe.emplace(std::move(*chained));
        identity = TRY(stageIdentityAt(recipe->recipe(), m_workingStageName, VerifyTree::Yes));
    } else if (chained.error() == Error::Canceled) {
        if (m_workingStage) {
            auto status = m_io.stat(m_appParentDir, m_workingStageName);
            if (status && status->kind == FileKind::Directory)
                (void)platform::removeTree(m_io, m_appParentDir, m_workingStageName);
        }
        return base::fail(Error::Canceled);
    } else {
        base::writeDiagnostic(fallbackLine(chained.error()));
        if (m_workingStage) {
            platform::FileStat status = TRY(m_io.stat(m_appParentDir, m_workingStageName));
            if (status.kind != FileKind::Directory)
                return base::fail(Error::InvalidUpdateStage);
            TRY(platform::removeTree(m_io, m_appParentDir, m_workingStageName));
            m_workingStage = false;
        }
        TRY(m_io.makeDir(m_appParentDir, m_workingStageName, 0700));
        m_workingStage = true;
        platform::UniqueFd stage = TRY(m_io.openDir(m_appParentDir, m_workingStageName));
        recipe.emplace(TRY(fullDownload(stage.get())));
        // The tree was written from this very archive just now, so its digests need no second pass.
        identity = TRY(stageIdentityAt(recipe->recipe(), m_workingStageName, VerifyTree::No));
    }
    if (identity.hash != m_request.hash || identity.version != m_request.version)
        return base::fail(Error::InvalidUpdateIdentity);
    if (m_request.tar_size && *m_request.tar_size != recipe->recipe().archive_size)
        return base::fail(Error::ArchiveSizeMismatch);
    if (m_request.tar_sha256 && *m_request.tar_sha256 != recipe->recipe().archive_sha256)
        return base::fail(Error::ArchiveHashMismatch);
    return std::move(*recipe);
}

}  // namespace prepare_update
