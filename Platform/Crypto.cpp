/*
 * Wraps OpenSSL's EVP calls for SHA-256, random bytes and AES-256-GCM. A sealed box is a single
 * array of nonce, ciphertext and tag, which openAesGcm() cuts apart by the same sizes, so a change
 * of layout must be made on both sides and leaves existing boxes unreadable. Failure comes back as
 * an empty array or nullopt, never as a partial result.
 */
#include "Crypto.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {
constexpr int kNonce = 12;
constexpr int kTag = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// data() detaches a shared array first, so OpenSSL writes into this copy alone. The pointer holds
// only until the array is resized.
auto *u8(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }
auto *cu8(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
} // namespace

QByteArray Crypto::sha256(const QByteArray &data)
{
    QByteArray out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), u8(out), &len, EVP_sha256(), nullptr) != 1)
        return {};
    return out;
}

QByteArray Crypto::randomBytes(int count)
{
    QByteArray out(count, '\0');
    if (RAND_bytes(u8(out), count) != 1)
        return {};
    return out;
}

std::optional<QByteArray> Crypto::sealAesGcm(const QByteArray &key32, const QByteArray &plaintext)
{
    if (key32.size() != 32)
        return std::nullopt;
    // GCM breaks down if a nonce repeats under the same key, so each call draws a new one; the
    // size test catches the empty array of a failed draw.
    QByteArray nonce = randomBytes(kNonce);
    if (nonce.size() != kNonce)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The order matters: the nonce length must be set before the call that reads the nonce.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, cu8(key32), cu8(nonce)) != 1)
        return std::nullopt;
    // GCM does not pad, so the 16 extra bytes are only spare room, cut off by the resize below.
    QByteArray cipher(plaintext.size() + 16, '\0');
    int len = 0, total = 0;
    if (EVP_EncryptUpdate(ctx.get(), u8(cipher), &len, cu8(plaintext), static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), u8(cipher) + total, &len) != 1)
        return std::nullopt;
    total += len;
    cipher.resize(total);
    QByteArray tag(kTag, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) != 1)
        return std::nullopt;
    return nonce + cipher + tag;
}

std::optional<QByteArray> Crypto::openAesGcm(const QByteArray &key32, const QByteArray &box)
{
    // The smallest box is 12 + 16 = 28 bytes, with an empty plaintext.
    if (key32.size() != 32 || box.size() < kNonce + kTag)
        return std::nullopt;
    const QByteArray nonce = box.left(kNonce);
    QByteArray tag = box.right(kTag);
    const QByteArray cipher = box.mid(kNonce, box.size() - kNonce - kTag);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cu8(key32), cu8(nonce)) != 1)
        return std::nullopt;
    QByteArray plain(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    if (EVP_DecryptUpdate(ctx.get(), u8(plain), &len, cu8(cipher), static_cast<int>(cipher.size())) != 1)
        return std::nullopt;
    total = len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1)
        return std::nullopt;
    // The tag is compared here, so it has to be set before, and the bytes already in plain must
    // not be handed out until this succeeds. A wrong key or an altered box ends in nullopt.
    if (EVP_DecryptFinal_ex(ctx.get(), u8(plain) + total, &len) != 1)
        return std::nullopt;
    total += len;
    plain.resize(total);
    return plain;
}
