/*
 * Reads a prepare request in two stages: parsePrepareRequest settles its JSON shape, then
 * checkPrepareRequest judges the values one by one and stops at the first bad one. The channel
 * root and bundle paths are not judged there; the run passes them to requireCanonical afterwards.
 * The name helpers serve both sides, forming the names that the request file and the artifact must
 * match.
 */
#include "extractor/prepare_update/request.h"

#include "base/hex.h"
#include "base/lexical_path.h"
#include "base/utf8.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/prepare_update/prepared_record.h"

namespace prepare_update {

using base::Error;
using base::Result;

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isReservedStem(std::string_view name) {
    // Without a dot, find gives npos and substr keeps the whole name; "Con.tar.gz" gives "Con",
    // lowered to "con" below.
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        c = asciiLower(c);
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    // The size test comes first so that stem[3] exists. "com1" matches, "com0" and "com10" do not.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

Result<void> invalid() { return base::fail(Error::InvalidPrepareRequest); }

}  // namespace

bool validComponent(std::string_view text) {
    if (!archive_recipe::validatePathFor(text))
        return false;
    if (text.find('/') != std::string_view::npos)
        return false;
    if (text.back() == ' ' || text.back() == '.')
        return false;
    if (text.find_first_of("\"*:<>?\\|") != std::string_view::npos)
        return false;
    return !isReservedStem(text);
}

bool validVersion(std::string_view text) {
    if (text.empty() || text.size() > 256 || !base::isValidUtf8(text))
        return false;
    // The bytes are taken as unsigned: where char is signed, bytes from 0x80 up would be negative
    // and fail the 0x20 test, refusing all non-ASCII text.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

Result<void> requireCanonical(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return base::fail(Error::InvalidUpdatePath);
    // A path is refused, not rewritten: "/a/../b" fails because its normal form is "/b". The run
    // can then compare parent folders as plain text.
    if (base::lexicalNormalForm(path) != path)
        return base::fail(Error::InvalidUpdatePath);
    return base::ok();
}

std::string requestFileName(std::string_view transactionId) {
    return ".ferrowick-prepare-" + std::string(transactionId) + ".json";
}

std::string artifactNamePrefix(std::string_view channel, std::string_view platform, std::string_view arch) {
    return std::string(channel) + "-" + std::string(platform) + "-" + std::string(arch) + "-";
}

Result<PrepareUpdateRequest> parsePrepareRequest(std::string_view text) {
    base::json::ReadOptions options;
    options.unknownKeys = base::json::UnknownKeys::Reject;
    options.maxBytes = kPrepareRequestMaxBytes;
    options.tooLarge = Error::UpdateDocumentTooLarge;
    PrepareUpdateRequest request;
    TRY(base::json::read(text, request, options));
    return request;
}

Result<void> checkPrepareRequest(const PrepareUpdateRequest& r) {
    if (r.schema_version != 1 || r.transaction_id.size() != 32)
        return invalid();
    if (!validComponent(r.identifier))
        return invalid();
    if (!validVersion(r.version))
        return invalid();
    if (!isBuildHash(r.hash) || !isBuildHash(r.base_hash))
        return invalid();
    if (r.platform != "macos" || r.arch != "arm64")
        return invalid();
    if (!isTransactionId(r.transaction_id))
        return invalid();
    if (r.channel != "stable" && r.channel != "canary" && r.channel != "dev")
        return invalid();
    const std::string_view suffix = ".tar.zst";
    // The channel, platform and arch are already checked here, so the prefix is built from known
    // values, such as "stable-macos-arm64-".
    if (!validComponent(r.artifact_file) || r.artifact_file.size() < 8 || !r.artifact_file.ends_with(suffix) ||
        !r.artifact_file.starts_with(artifactNamePrefix(r.channel, r.platform, r.arch)))
        return invalid();
    if (r.tar_sha256 && !base::isDigestText(*r.tar_sha256))
        return invalid();
    // A tar archive consists of 512-byte blocks and ends with two zero blocks, hence at least
    // 1024: 1536 passes, 1500 fails.
    if (r.tar_size && (*r.tar_size < 1024 || *r.tar_size > kMaxArchiveBytes || *r.tar_size % 512 != 0))
        return invalid();
    // The two describe the same archive: one without the other cannot be checked.
    if (r.tar_size.has_value() != r.tar_sha256.has_value())
        return invalid();
    // Comes last, so a URL error is reported only when the other values hold.
    return checkBaseUrl(r.base_url);
}

}  // namespace prepare_update
