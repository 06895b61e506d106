#pragma once
#include <QByteArray>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <memory>
#include <optional>

// The long texts of one page message (a long recording's Base64), kept apart
// from its JSON value as the raw bytes (UTF-8) the page sent. Inside a parsed
// JSON value such a text would be freed whole with the value, and every reader
// would get a UTF-16 copy of twice its size.
//
// Every copy of a PageTexts shares the same texts, so a message can be copied
// into signals and lambdas freely: take() moves a text out for all of them, and
// whoever took it holds its only reference and can give its memory back in
// slices (LargeBuffer::release). Texts nobody took are given back that way, on
// a worker thread, when the last copy goes.
struct PageMessage;

class PageTexts {
public:
    // Strings at least this long are lifted out of a message's JSON.
    static constexpr qsizetype defaultLongBytes = qsizetype(1) << 20;

    PageTexts();

    // Keeps `bytes` as the text at `path`: the keys (and array indices) from
    // the body down to the string, joined by '/', as "data/audio".
    void insert(const QString &path, QByteArray bytes);
    bool contains(const QString &path) const;
    qsizetype size() const;
    // The text at `path` moved out (no copy has it any more), or none.
    std::optional<QByteArray> take(const QString &path) const;

    // Parses a message's JSON text, its body wrapped in [ ]. Each string value of
    // at least `longBytes` bytes written without escapes is moved into the
    // texts and stands in the body as an empty string. `json` is given back in
    // slices. None when the text is not one JSON value in brackets.
    static std::optional<PageMessage> parseMessage(QByteArray json, qsizetype longBytes = defaultLongBytes);

private:
    struct Shared;
    std::shared_ptr<Shared> d;
};
Q_DECLARE_METATYPE(PageTexts)

// A page message as parsed: its body and the long texts lifted out of it.
struct PageMessage {
    QJsonValue body;
    PageTexts texts;
};
