/*
 * Wraps OpenSSL's one-shot digest and its block Base64 routines behind standard strings, keeping
 * no state between calls.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>

namespace crypto {

std::string sha1(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty string, so callers can tell it from a real result by its
    // length.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string base64(std::string_view data) {
    // Each started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
    // terminator, hence the extra byte. Four input bytes reserve 9 and are cut to 8 at the end.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length; split larger inputs on 3-byte boundaries.
    constexpr size_t kChunk = 3 * (1u << 28);
    size_t written = 0;
    for (size_t pos = 0; pos < data.size(); pos += kChunk) {
        size_t n = std::min(kChunk, data.size() - pos);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                       reinterpret_cast<const unsigned char*>(data.data() + pos),
                                                       static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

bool base64Decode(std::string_view text, std::string* out) {
    // Padded Base64 comes in groups of four characters; any other length is refused, while empty
    // text decodes to an empty result.
    if (text.size() % 4 != 0)
        return false;
    std::string buffer(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock keeps the zero bytes that stand for padding; drop them.
    if (!text.empty() && text.back() == '=')
        --length;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --length;
    buffer.resize(length);
    *out = std::move(buffer);
    return true;
}

}  // namespace crypto
