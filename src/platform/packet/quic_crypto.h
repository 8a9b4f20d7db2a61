#pragma once

// The three primitives the QUIC Initial reader needs, filled by each
// platform with its own cryptographic library. Nothing here is secret: the
// keys of Initial packets follow from their connection id, so anyone on the
// path can derive them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

using Aes128Key = std::array<std::uint8_t, 16>;
using AesBlock = std::array<std::uint8_t, 16>;
using GcmNonce = std::array<std::uint8_t, 12>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t GcmTagBytes = 16;

class QuicCrypto {
public:
    virtual ~QuicCrypto() = default;

    // HMAC with SHA-256. False when the library failed.
    virtual bool hmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) const = 0;

    // AES-128 applied to one block (the header protection mask).
    virtual bool aes128Block(const Aes128Key& key, const AesBlock& in, AesBlock& out) const = 0;

    // AES-128-GCM decryption of `sealed` (the ciphertext followed by its
    // 16-byte tag) with `aad` as associated data. False when the tag does not
    // match or the library failed; `plain` is then empty.
    virtual bool aes128GcmOpen(const Aes128Key& key, const GcmNonce& nonce, std::string_view aad,
                               std::string_view sealed, std::string& plain) const = 0;
};

// The platform's implementation, or null when its library gives none.
std::unique_ptr<QuicCrypto> createQuicCrypto();

}  // namespace tarnwick
