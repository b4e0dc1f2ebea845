/*
 * Capped reading of an update's small documents, with the lookup of the identifier root and digest
 * text as small helpers beside it.
 */
#include "extractor/prepare_update/documents.h"

#include "base/lexical_path.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/archive_path.h"

namespace prepare_update {

using base::Error;
using base::Result;

Result<std::string> readFile(platform::IoContext& io, int dirFd, std::string_view relativePath, std::uint64_t cap) {
    platform::UniqueFd file = TRY(archive_recipe::openRegularFile(io, dirFd, relativePath));
    platform::FileStat status = TRY(io.fstat(file.get()));
    // A file already too large is refused before any of it is read; with a cap of 1048576, that
    // size passes and 1048577 fails.
    if (status.size > cap)
        return base::fail(Error::UpdateDocumentTooLarge);
    auto text = platform::readAll(io, file.get(), static_cast<std::size_t>(cap));
    if (!text) {
        // The file can grow after fstat, so the read carries the cap as well, and its overflow is
        // reported under the same name as the check above.
        if (text.error() == Error::StreamTooLong)
            return base::fail(Error::UpdateDocumentTooLarge);
        return base::fail(text.error());
    }
    return std::move(*text);
}

Result<std::string> identifierRoot(const platform::EnvironmentMap& environment, std::string_view identifier) {
    std::optional<std::string_view> home = environment.get("HOME");
    if (!home)
        return base::fail(Error::MissingUpdateHome);
    // HOME "/Users/a" and identifier "com.x" give "/Users/a/Library/Application Support/com.x".
    std::string joined(*home);
    joined += "/Library/Application Support/";
    joined += identifier;
    return base::lexicalNormalForm(joined);
}

Result<extractor::PrepareIdentityView> readIdentity(platform::IoContext& io, int bundleDir) {
    std::string text = TRY(readFile(io, bundleDir, "Contents/Resources/version.json", kIdentityMaxBytes));
    return extractor::parseBundleIdentity<extractor::PrepareIdentityView>(text, Error::UpdateDocumentTooLarge);
}

std::string sha256(std::string_view bytes) { return base::Sha256::digestText(bytes); }

}  // namespace prepare_update
