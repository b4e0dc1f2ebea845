#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "base/hex.h"

namespace base {

namespace {
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The implementation is fetched once for the process: starting a digest with EVP_sha256() looks
// it up in the provider tables every time, under a lock, which costs more than hashing a small
// file.
const EVP_MD* sha256() {
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr)
            std::abort();
        return fetched;
    }();
    return md;
}

EVP_MD_CTX* newContext() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Allocation failure of a few dozen bytes leaves nothing sensible to do.
    if (context == nullptr || EVP_DigestInit_ex2(context, sha256(), nullptr) != 1)
        std::abort();
    return context;
}
}  // namespace

Sha256::Sha256() : m_context(newContext()) {}

Sha256::~Sha256() {
    if (m_context != nullptr)
        EVP_MD_CTX_free(ctx(m_context));
}

Sha256::Sha256(Sha256&& other) noexcept : m_context(std::exchange(other.m_context, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (m_context != nullptr)
            EVP_MD_CTX_free(ctx(m_context));
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty())
        EVP_DigestUpdate(ctx(m_context), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx(m_context), digest.data(), &length);
    EVP_DigestInit_ex2(ctx(m_context), sha256(), nullptr);
    return digest;
}

std::string Sha256::finishText() {
    Digest digest = finish();
    return toHexLower(digest);
}

std::string Sha256::digestText(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finishText();
}

}  // namespace base
