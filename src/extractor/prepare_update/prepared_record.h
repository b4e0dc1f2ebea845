// The prepared-update record and the names of what a preparation leaves behind.
//
// A successful update preparation leaves, next to the installed application bundle, a prepared
// stage (a folder named by preparedStageName holding the new bundle) and, in the channel root's
// "self-extraction" folder, the target build's recipe file (recipeFileName) and the record
// ".ferrowick-prepared-update.json", which names the target build, the stage, the recipe and the
// recipe's digest. Update application reads the same record to match its plan.
//
// The record's bytes are fixed: one JSON object without any whitespace and without a final
// newline, keys in this order:
//     schema_version (number 2), identifier, channel, platform, arch, version, hash,
//     staging_path, recipe_path, recipe_sha256, artifact_file (strings)
// Strings use the standard JSON escaping; bytes from 0x80 up are written as they are. The file
// has mode 0600 (kPreparedRecordMode).
//
// The strict reader (parsePreparedRecord) takes the keys in any order: a key it does not define is
// UnknownField, a repeated one DuplicateField, a missing string MissingField; schema_version
// (unsigned 32-bit) may be absent and then counts as 2; nothing but white space may follow the
// object. Values are not checked here; readers check what they rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace prepare_update {

inline constexpr std::string_view kPreparedRecordFileName = ".ferrowick-prepared-update.json";
inline constexpr std::uint32_t kPreparedRecordMode = 0600;
// Records and requests are read with this cap.
inline constexpr std::size_t kPreparedRecordMaxBytes = 65'536;
// Recipe files are read with this cap (and a recipe to be recorded may not be larger).
inline constexpr std::uint64_t kRecipeFileMaxBytes = 134'217'728;
inline constexpr std::uint32_t kPreparedRecordSchemaVersion = 2;

struct ApplyUpdatePreparedRecord {
    std::uint32_t schema_version = kPreparedRecordSchemaVersion;
    std::string identifier;
    std::string channel;
    std::string platform;
    std::string arch;
    std::string version;
    std::string hash;
    std::string staging_path;   // full path of the prepared stage
    std::string recipe_path;    // channel root / "self-extraction" / recipeFileName(hash)
    std::string recipe_sha256;  // digest text of the recipe file's bytes
    std::string artifact_file;
};

// The record's exact bytes.
base::Result<std::string> stringifyPreparedRecord(const ApplyUpdatePreparedRecord& record);

// The strict reader. A text over kPreparedRecordMaxBytes is UpdateDocumentTooLarge.
base::Result<ApplyUpdatePreparedRecord> parsePreparedRecord(std::string_view text);

// "<hash>.recipe.json": the recipe file of a build in the self-extraction folder.
std::string recipeFileName(std::string_view hash);

// "<bundle name>.prepared-<hash>": the prepared stage of a build, next to the installed bundle.
std::string preparedStageName(std::string_view bundleName, std::string_view hash);

// "<hash>.tar": the retained archive of a build in the self-extraction folder.
std::string retainedArchiveName(std::string_view hash);

// 1 to 13 bytes, each "0"-"9" or "a"-"z": the form of a build hash.
bool isBuildHash(std::string_view text);

// Exactly 32 bytes, each "0"-"9" or "a"-"f": the form of a transaction id.
bool isTransactionId(std::string_view text);

}  // namespace prepare_update

template <>
struct base::json::Record<prepare_update::ApplyUpdatePreparedRecord> {
    using R = prepare_update::ApplyUpdatePreparedRecord;
    static constexpr FieldDesc fields[] = {
        optional<&R::schema_version>("schema_version"),
        required<&R::identifier>("identifier"),
        required<&R::channel>("channel"),
        required<&R::platform>("platform"),
        required<&R::arch>("arch"),
        required<&R::version>("version"),
        required<&R::hash>("hash"),
        required<&R::staging_path>("staging_path"),
        required<&R::recipe_path>("recipe_path"),
        required<&R::recipe_sha256>("recipe_sha256"),
        required<&R::artifact_file>("artifact_file"),
    };
};
