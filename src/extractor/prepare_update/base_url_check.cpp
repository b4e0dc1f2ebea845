// The request's base URL: it must pass the update URL policy that every download obeys, and it
// may carry no query, since artifact URLs append their own.
#include "extractor/prepare_update/request.h"
#include "extractor/prepare_update_http/checked_uri.h"

namespace prepare_update {

using base::Error;
using base::Result;

Result<void> checkBaseUrl(std::string_view url) {
    TRY(prepare_update_http::checkedUri(url));
    // The policy refuses fragments, so a "?" can only open a query.
    if (url.find('?') != std::string_view::npos)
        return base::fail(Error::InvalidUpdateUrl);
    return base::ok();
}

}  // namespace prepare_update
