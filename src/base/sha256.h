// Incremental SHA-256 on OpenSSL's EVP interface (which uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Finishes the digest; the object starts a new one afterwards.
    Digest finish();
    // finish() as 64 lowercase hexadecimal digits.
    std::string finishText();

    static std::string digestText(std::string_view bytes);

private:
    void* m_context;  // EVP_MD_CTX
};

}  // namespace base
