#pragma once
#include <QByteArray>
#include <optional>

class Crypto {
public:
    static QByteArray sha256(const QByteArray &data);
    static QByteArray randomBytes(int count); // empty on failure
    // AES-256-GCM "combined" box: 12-byte nonce, ciphertext, 16-byte tag.
    static std::optional<QByteArray> sealAesGcm(const QByteArray &key32, const QByteArray &plaintext);
    static std::optional<QByteArray> openAesGcm(const QByteArray &key32, const QByteArray &box);
    static QByteArray toHex(const QByteArray &data) { return data.toHex(); }
};
