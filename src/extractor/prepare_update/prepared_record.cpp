/*
 * Writes a prepared-update record as compact JSON, reads it back strictly, and forms and tests the
 * names built from a build hash or transaction id. Reading and writing go through the one field
 * table of the record type, so both use the same keys. The name functions only join text; callers
 * test the hash first with isBuildHash.
 */
#include "extractor/prepare_update/prepared_record.h"

#include "base/json_writer.h"

namespace prepare_update {

using base::Error;
using base::Result;

Result<std::string> stringifyPreparedRecord(const ApplyUpdatePreparedRecord& record) {
    base::json::StringOutput output;
    TRY(base::json::writeDocument(output, base::json::Layout::Compact, record));
    return output.take();
}

Result<ApplyUpdatePreparedRecord> parsePreparedRecord(std::string_view text) {
    base::json::ReadOptions options;
    options.unknownKeys = base::json::UnknownKeys::Reject;
    options.maxBytes = kPreparedRecordMaxBytes;
    options.tooLarge = Error::UpdateDocumentTooLarge;
    ApplyUpdatePreparedRecord record;
    TRY(base::json::read(text, record, options));
    return record;
}

std::string recipeFileName(std::string_view hash) { return std::string(hash) + ".recipe.json"; }

std::string preparedStageName(std::string_view bundleName, std::string_view hash) {
    return std::string(bundleName) + ".prepared-" + std::string(hash);
}

std::string retainedArchiveName(std::string_view hash) { return std::string(hash) + ".tar"; }

bool isBuildHash(std::string_view text) {
    if (text.empty() || text.size() > 13)
        return false;
    // Letters must be lower case and no "/" or "." can pass, so a hash stays inside one file name:
    // "a1b2" passes, "A1b2" fails.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

bool isTransactionId(std::string_view text) {
    // The exact length makes isInterruptedStageName refuse a stage name with anything after the
    // id.
    if (text.size() != 32)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace prepare_update
