// The QUIC Initial reader's primitives from OpenSSL's libcrypto.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

#include "platform/packet/quic_crypto.h"

namespace tarnwick {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

class OpenSslQuicCrypto : public QuicCrypto {
public:
    bool hmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) const override {
        if (key.size() > INT_MAX) return false;
        unsigned int length = 0;
        return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(data), data.size(), out.data(),
                    &length) != nullptr &&
               length == out.size();
    }

    bool aes128Block(const Aes128Key& key, const AesBlock& in, AesBlock& out) const override {
        CipherContext context(EVP_CIPHER_CTX_new());
        int length = 0;
        return context && EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
               EVP_EncryptUpdate(context.get(), out.data(), &length, in.data(), static_cast<int>(in.size())) == 1 &&
               length == static_cast<int>(out.size());
    }

    bool aes128GcmOpen(const Aes128Key& key, const GcmNonce& nonce, std::string_view aad, std::string_view sealed,
                       std::string& plain) const override {
        plain.clear();
        if (sealed.size() < GcmTagBytes || sealed.size() > INT_MAX || aad.size() > INT_MAX) return false;
        const std::size_t textBytes = sealed.size() - GcmTagBytes;
        std::string_view tag = sealed.substr(textBytes);
        CipherContext context(EVP_CIPHER_CTX_new());
        if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
            EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
            return false;
        int length = 0;
        if (EVP_DecryptUpdate(context.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) != 1)
            return false;
        std::string out(textBytes, '\0');
        auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
        if (textBytes > 0 &&
            EVP_DecryptUpdate(context.get(), outBytes, &length, bytesOf(sealed), static_cast<int>(textBytes)) != 1)
            return false;
        if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GcmTagBytes),
                                const_cast<char*>(tag.data())) != 1)
            return false;
        int finalLength = 0;
        if (EVP_DecryptFinal_ex(context.get(), outBytes + textBytes, &finalLength) != 1) return false;
        plain = std::move(out);
        return true;
    }
};

}  // namespace

std::unique_ptr<QuicCrypto> createQuicCrypto() { return std::make_unique<OpenSslQuicCrypto>(); }

}  // namespace tarnwick
