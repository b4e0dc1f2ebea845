// The prepare request and the rules for the names and paths it carries.
//
// The application writes the request ".ferrowick-prepare-<transaction id>.json" into the
// installation's channel root and starts the extractor with its path. The document is read
// strictly (fifteen keys, at most 65,536 bytes, see parsePrepareRequest) and then checked value
// by value (checkPrepareRequest); where a value breaks its rule the error is
// InvalidPrepareRequest unless the rule names another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "extractor/prepare_update/prepared_record.h"

namespace prepare_update {

inline constexpr std::size_t kPrepareRequestMaxBytes = 65'536;
inline constexpr std::uint64_t kMaxArchiveBytes = 17'179'869'184;  // 16 GiB

struct PrepareUpdateRequest {
    std::uint32_t schema_version = 0;
    std::string transaction_id;
    std::string identifier;
    std::string channel;
    std::string version;
    std::string hash;       // the target build
    std::string base_hash;  // the installed build
    std::string platform;
    std::string arch;
    std::string base_url;
    std::string app_bundle_path;
    std::string channel_root;
    std::string artifact_file;
    std::optional<std::uint64_t> tar_size;
    std::optional<std::string> tar_sha256;
};

// Reads the document strictly: the top level is an object of the fifteen keys, each once
// (UnknownField, DuplicateField, MissingField; a value of the wrong JSON type UnexpectedToken);
// tar_size and tar_sha256 may be null or absent. A text over 65,536 bytes is
// UpdateDocumentTooLarge.
base::Result<PrepareUpdateRequest> parsePrepareRequest(std::string_view text);

// The value rules, in the order the run checks them (first failure wins): schema_version 1 and a
// 32-byte transaction id; identifier; version; hash; base_hash; platform; arch; the transaction
// id's digits; channel; artifact_file (component, length, suffix, prefix); tar_sha256; tar_size;
// both or neither of those two; base_url (URL policy, then no query part).
base::Result<void> checkPrepareRequest(const PrepareUpdateRequest& request);

// A portable file-name component: an archive path of one component, not ending in a blank or
// ".", without any of `"*:<>?\|`, and whose stem (up to the first ".") is not a reserved device
// name (con, prn, aux, nul, com1-com9, lpt1-lpt9; ASCII case ignored).
bool validComponent(std::string_view text);

// 1 to 256 bytes of valid UTF-8 without bytes below 0x20 or 0x7F.
bool validVersion(std::string_view text);


// Non-empty, absolute, equal to its lexical normal form and free of NUL bytes; InvalidUpdatePath
// otherwise. No file is consulted.
base::Result<void> requireCanonical(std::string_view path);

// ".ferrowick-prepare-<transaction id>.json".
std::string requestFileName(std::string_view transactionId);

// "<channel>-<platform>-<arch>-": how every artifact name of a channel begins.
std::string artifactNamePrefix(std::string_view channel, std::string_view platform, std::string_view arch);

// The update URL policy for the request's base URL, plus: no query part (InvalidUpdateUrl).
base::Result<void> checkBaseUrl(std::string_view url);

}  // namespace prepare_update

template <>
struct base::json::Record<prepare_update::PrepareUpdateRequest> {
    using R = prepare_update::PrepareUpdateRequest;
    static constexpr FieldDesc fields[] = {
        required<&R::schema_version>("schema_version"),
        required<&R::transaction_id>("transaction_id"),
        required<&R::identifier>("identifier"),
        required<&R::channel>("channel"),
        required<&R::version>("version"),
        required<&R::hash>("hash"),
        required<&R::base_hash>("base_hash"),
        required<&R::platform>("platform"),
        required<&R::arch>("arch"),
        required<&R::base_url>("base_url"),
        required<&R::app_bundle_path>("app_bundle_path"),
        required<&R::channel_root>("channel_root"),
        required<&R::artifact_file>("artifact_file"),
        optional<&R::tar_size>("tar_size"),
        optional<&R::tar_sha256>("tar_sha256"),
    };
};
