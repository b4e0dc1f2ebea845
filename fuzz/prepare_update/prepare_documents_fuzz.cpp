// The prepare request and the prepared-update record from untrusted bytes: the request's reader
// and rules never crash, and any record that parses writes back to a text that parses again to
// the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extractor/prepare_update/prepared_record.h"
#include "extractor/prepare_update/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = prepare_update::parsePrepareRequest(text))
        (void)prepare_update::checkPrepareRequest(*request);

    auto record = prepare_update::parsePreparedRecord(text);
    if (!record)
        return 0;
    auto written = prepare_update::stringifyPreparedRecord(*record);
    if (!written)
        std::abort();
    auto again = prepare_update::parsePreparedRecord(*written);
    if (!again) {
        std::fprintf(stderr, "written record does not parse: %s\n", std::string(base::name(again.error())).c_str());
        std::abort();
    }
    if (prepare_update::stringifyPreparedRecord(*again).value_or("") != *written) {
        std::fputs("second record text differs from the first\n", stderr);
        std::abort();
    }
    return 0;
}
