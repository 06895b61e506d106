#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// The agent's persistent configuration (~/.nimbo/config.json). Every field is
// optional: absent is its own state, distinct from empty or false.
struct NimboConfig {
    std::optional<QString> floopAuthToken;
    std::optional<QString> floopUsername;
    std::optional<QString> telegramBotToken;
    std::optional<QString> telegramChatId;
    std::optional<QString> nimboRepoDir;
    std::optional<bool> setupComplete;
    std::optional<bool> autoStart;
    std::optional<QString> anthropicApiKey;
    std::optional<QString> preferredModel;
    std::optional<QString> nimboBotToken;

    bool operator==(const NimboConfig &) const = default;

    static QString directoryURL(); // ~/.nimbo
    static QString fileURL();      // ~/.nimbo/config.json
    // Where an undecodable config.json is kept before a save replaces it.
    static QString backupURL();

    // Never fails: anything unreadable or undecodable gives the all-absent record.
    static NimboConfig load();
    // Never reports a failure. The file is private (0600) in a private folder.
    static void save(const NimboConfig &config);

    // Copies the present fields of `other`, except preferredModel and nimboBotToken.
    void merge(const NimboConfig &other);

    // Strict decode: a wrongly typed known key fails the whole record; null is absent.
    static std::optional<NimboConfig> decode(const QByteArray &json);
    QJsonObject encode() const;
    // Pretty-printed, keys sorted, one per line.
    QByteArray toJsonBytes() const;
};
