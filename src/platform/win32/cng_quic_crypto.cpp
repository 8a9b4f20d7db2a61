// The QUIC Initial reader's primitives from Windows CNG (bcrypt): HMAC
// with SHA-256, AES-128 on one block (ECB), AES-128-GCM decryption. The
// algorithm providers are opened once and shared; keys live for one call.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/packet/quic_crypto.h"

namespace tarnwick {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// What one call takes (CNG counts in ULONG).
constexpr std::size_t MaxBytes = 0xffffffffu;

PUCHAR bytesOf(std::string_view text) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// A key object of one call.
class Key {
public:
    Key(BCRYPT_ALG_HANDLE algorithm, const Aes128Key& secret) {
        if (!succeeded(BCryptGenerateSymmetricKey(algorithm, &key_, nullptr, 0, const_cast<PUCHAR>(secret.data()),
                                                  static_cast<ULONG>(secret.size()), 0)))
            key_ = nullptr;
    }
    ~Key() {
        if (key_) BCryptDestroyKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    BCRYPT_KEY_HANDLE get() const { return key_; }

private:
    BCRYPT_KEY_HANDLE key_ = nullptr;
};

class CngQuicCrypto : public QuicCrypto {
public:
    CngQuicCrypto() {
        if (!succeeded(BCryptOpenAlgorithmProvider(&hmac_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                   BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            hmac_ = nullptr;
        aesEcb_ = aesWithMode(BCRYPT_CHAIN_MODE_ECB);
        aesGcm_ = aesWithMode(BCRYPT_CHAIN_MODE_GCM);
    }
    ~CngQuicCrypto() override {
        for (BCRYPT_ALG_HANDLE h : {hmac_, aesEcb_, aesGcm_})
            if (h) BCryptCloseAlgorithmProvider(h, 0);
    }
    CngQuicCrypto(const CngQuicCrypto&) = delete;
    CngQuicCrypto& operator=(const CngQuicCrypto&) = delete;

    bool usable() const { return hmac_ && aesEcb_ && aesGcm_; }

    bool hmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) const override {
        if (key.size() > MaxBytes || data.size() > MaxBytes) return false;
        BCRYPT_HASH_HANDLE hash = nullptr;
        if (!succeeded(BCryptCreateHash(hmac_, &hash, nullptr, 0, bytesOf(key), static_cast<ULONG>(key.size()), 0)))
            return false;
        const bool ok = succeeded(BCryptHashData(hash, bytesOf(data), static_cast<ULONG>(data.size()), 0)) &&
                        succeeded(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
        BCryptDestroyHash(hash);
        return ok;
    }

    bool aes128Block(const Aes128Key& key, const AesBlock& in, AesBlock& out) const override {
        Key k(aesEcb_, key);
        if (!k.get()) return false;
        ULONG written = 0;
        return succeeded(BCryptEncrypt(k.get(), const_cast<PUCHAR>(in.data()), static_cast<ULONG>(in.size()), nullptr,
                                       nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &written, 0)) &&
               written == out.size();
    }

    bool aes128GcmOpen(const Aes128Key& key, const GcmNonce& nonce, std::string_view aad, std::string_view sealed,
                       std::string& plain) const override {
        plain.clear();
        if (sealed.size() < GcmTagBytes || sealed.size() > MaxBytes || aad.size() > MaxBytes) return false;
        Key k(aesGcm_, key);
        if (!k.get()) return false;
        const std::string_view cipher = sealed.substr(0, sealed.size() - GcmTagBytes);
        AesBlock tag{};
        std::copy(sealed.end() - GcmTagBytes, sealed.end(), tag.begin());
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = const_cast<PUCHAR>(nonce.data());
        info.cbNonce = static_cast<ULONG>(nonce.size());
        info.pbAuthData = bytesOf(aad);
        info.cbAuthData = static_cast<ULONG>(aad.size());
        info.pbTag = tag.data();
        info.cbTag = static_cast<ULONG>(tag.size());
        std::string out(cipher.size(), '\0');
        ULONG written = 0;
        const NTSTATUS status =
            BCryptDecrypt(k.get(), bytesOf(cipher), static_cast<ULONG>(cipher.size()), &info, nullptr, 0,
                          reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), &written, 0);
        if (!succeeded(status) || written != out.size()) return false;
        plain = std::move(out);
        return true;
    }

private:
    static BCRYPT_ALG_HANDLE aesWithMode(const wchar_t* mode) {
        BCRYPT_ALG_HANDLE aes = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0))) return nullptr;
        if (!succeeded(BCryptSetProperty(aes, BCRYPT_CHAINING_MODE,
                                         reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                                         static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t)), 0))) {
            BCryptCloseAlgorithmProvider(aes, 0);
            return nullptr;
        }
        return aes;
    }

    BCRYPT_ALG_HANDLE hmac_ = nullptr;
    BCRYPT_ALG_HANDLE aesEcb_ = nullptr;
    BCRYPT_ALG_HANDLE aesGcm_ = nullptr;
};

}  // namespace

std::unique_ptr<QuicCrypto> createQuicCrypto() {
    auto crypto = std::make_unique<CngQuicCrypto>();
    if (!crypto->usable()) return nullptr;
    return crypto;
}

}  // namespace tarnwick
