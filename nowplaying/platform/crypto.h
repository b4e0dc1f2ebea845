// SHA-1 and Base64 over OpenSSL's EVP interfaces.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// The 20-byte SHA-1 digest of `data`.
std::string sha1(std::string_view data);

// Standard Base64: "+" and "/", "=" padding, no line breaks.
std::string base64(std::string_view data);

// Decodes standard Base64; false on malformed input.
bool base64Decode(std::string_view text, std::string* out);

}  // namespace crypto
