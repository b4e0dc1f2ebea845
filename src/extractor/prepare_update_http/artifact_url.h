// The URL of one artifact on the update server: the base URL without its trailing "/" bytes,
// "/", the percent-encoded artifact name, "?cache=" and the transaction id. The id makes every
// preparation's URLs distinct so that no cache between us and the server answers for it.
#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include "base/result.h"

namespace prepare_update {

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte becomes "%" and two uppercase
// hexadecimal digits.
void appendPercentEncoded(std::pmr::string& out, std::string_view bytes);

base::Result<std::pmr::string> artifactUrl(std::pmr::memory_resource* allocator, std::string_view baseUrl,
                                           std::string_view artifactName, std::string_view transactionId);

}  // namespace prepare_update
