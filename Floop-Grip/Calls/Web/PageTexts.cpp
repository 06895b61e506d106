/*
 * Parses a page message in two steps: a byte scan finds the long plain string literals, which are
 * cut out and replaced by marked place holders, and the remainder goes through QJsonDocument.
 * collect() then walks the parsed body, empties the place holders and files their bytes under the
 * path where each was found. The texts sit in one table behind a mutex, shared by the copies of a
 * PageTexts. When its last owner goes, a table with large texts left in it is handed to a worker
 * for release.
 */
#include "PageTexts.h"

#include "LargeBuffer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QThreadPool>
#include <algorithm>
#include <cstring>
#include <vector>

struct PageTexts::Shared {
    QMutex mutex;
    QHash<QString, QByteArray> texts;

    ~Shared()
    {
        // No lock is taken: the last owner is gone, so nobody else can reach the table. Without a
        // text of at least LargeBuffer::minimumBytes the ordinary destructor frees it on the spot.
        bool large = false;
        for (const QByteArray &bytes : std::as_const(texts))
            large = large || bytes.size() >= LargeBuffer::minimumBytes;
        if (!large)
            return;
        auto giveBack = [texts = std::move(texts)]() mutable {
            for (QByteArray &bytes : texts)
                LargeBuffer::release(bytes);
        };
        // The last copy may go on the GUI thread: the memory goes back on a
        // worker (here only when the program is past its pool).
        if (QThreadPool *pool = QThreadPool::globalInstance())
            pool->start(std::move(giveBack));
        else
            giveBack();
    }
};

PageTexts::PageTexts()
    : d(std::make_shared<Shared>())
{
}

void PageTexts::insert(const QString &path, QByteArray bytes)
{
    QMutexLocker lock(&d->mutex);
    // A second text for the same path replaces the first.
    d->texts.insert(path, std::move(bytes));
}

bool PageTexts::contains(const QString &path) const
{
    QMutexLocker lock(&d->mutex);
    return d->texts.contains(path);
}

qsizetype PageTexts::size() const
{
    QMutexLocker lock(&d->mutex);
    return d->texts.size();
}

// Const because only the shared table changes, not the pointer to it. Find, move and erase happen
// under one lock, so of several callers asking for the same path one gets the text and the others
// get none.
std::optional<QByteArray> PageTexts::take(const QString &path) const
{
    QMutexLocker lock(&d->mutex);
    auto it = d->texts.find(path);
    if (it == d->texts.end())
        return std::nullopt;
    QByteArray bytes = std::move(*it);
    d->texts.erase(it);
    return bytes;
}

namespace {
struct Lift {
    qsizetype from = 0; // the first byte inside the quotes
    qsizetype size = 0;
};

// The string literals of `json` worth lifting: long, without escapes, and not
// an object's key.
std::vector<Lift> findLongStrings(const QByteArray &json, qsizetype longBytes)
{
    std::vector<Lift> lifts;
    const char *p = json.constData();
    const qsizetype n = json.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] != '"')
            continue;
        qsizetype j = i + 1;
        bool escaped = false;
        for (;;) {
            // For ["ab"] the opening quote is at 1 and the closing one at 4, which gives size 4 -
            // 1 - 1 = 2, starting at byte 2.
            const auto *quote = static_cast<const char *>(std::memchr(p + j, '"', size_t(n - j)));
            if (!quote)
                return lifts; // unterminated: the parser refuses it
            // A backslash before the quote may escape it, so the search goes on two bytes after
            // the backslash. In "a\"b" the quote at 3 is passed over that way and the one at 5
            // ends the string.
            const auto *slash = static_cast<const char *>(std::memchr(p + j, '\\', size_t(quote - (p + j))));
            if (!slash) {
                j = quote - p;
                break;
            }
            // The raw bytes of such a string differ from its text, so it is left for the parser to
            // decode.
            escaped = true;
            j = slash - p + 2;
            if (j >= n)
                return lifts;
        }
        const qsizetype size = j - i - 1;
        if (!escaped && size >= longBytes) {
            // A colon after the literal makes it an object's key. Keys must stay, as collect()
            // looks for place holders in values only.
            qsizetype k = j + 1;
            while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r'))
                ++k;
            if (k >= n || p[k] != ':')
                lifts.push_back({i + 1, size});
        }
        // Continues after the closing quote, so the next quote found opens a new string.
        i = j;
    }
    return lifts;
}

// Puts each lifted text into `texts` under its path; its place holder becomes "".
QJsonValue collect(const QJsonValue &value, const QString &path, const QString &marker,
                   std::vector<std::optional<QByteArray>> &lifted, PageTexts &texts)
{
    if (value.isString()) {
        const QString text = value.toString();
        if (!text.startsWith(marker))
            return value;
        bool ok = false;
        // The number after the marker is the text's index in `lifted`. A string whose index is
        // malformed, out of range or already used stays as it is.
        const qsizetype index = text.mid(marker.size()).toLongLong(&ok);
        if (!ok || index < 0 || size_t(index) >= lifted.size() || !lifted[size_t(index)])
            return value;
        texts.insert(path, std::move(*lifted[size_t(index)]));
        // A moved-from optional still counts as filled; the reset keeps parseMessage() from
        // releasing this slot again.
        lifted[size_t(index)].reset();
        return QJsonValue(QString());
    }
    // "data" and then "0" give "data/0". The top level adds no slash, and a body that is itself
    // the lifted string gets the empty path.
    const auto below = [&path](const QString &step) { return path.isEmpty() ? step : path + QLatin1Char('/') + step; };
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        const QStringList keys = object.keys();
        for (const QString &key : keys) {
            const QJsonValue v = object.value(key);
            if (v.isString() || v.isObject() || v.isArray())
                object.insert(key, collect(v, below(key), marker, lifted, texts));
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            array[i] = collect(array.at(i), below(QString::number(i)), marker, lifted, texts);
        return array;
    }
    return value;
}
} // namespace

std::optional<PageMessage> PageTexts::parseMessage(QByteArray json, qsizetype longBytes)
{
    // At least 1, so that empty strings are never lifted.
    const std::vector<Lift> lifts = findLongStrings(json, std::max<qsizetype>(longBytes, 1));
    std::vector<std::optional<QByteArray>> lifted;
    // A place holder the page cannot have written: it begins with a NUL and a
    // random number of this message's own.
    const QString marker = QChar(0) + QString::number(QRandomGenerator::global()->generate64(), 16)
                         + QLatin1Char(':');
    QByteArray rest;
    if (lifts.empty()) {
        rest = std::move(json);
    } else {
        // JSON allows no raw control character inside a string, so the NUL is written as an
        // escape; the parser turns it back into the marker's first character.
        const QByteArray written = "\\u0000" + marker.mid(1).toLatin1();
        qsizetype kept = json.size();
        for (const Lift &l : lifts)
            kept -= l.size;
        // 24 spare bytes for each index are enough: a 64-bit number has at most 20 digits.
        rest.reserve(kept + qsizetype(lifts.size()) * (written.size() + 24));
        // The longest text (a recording, nearly all of the message) stays in
        // the message's own memory, moved to its start, rather than copied
        // into hundreds of megabytes more.
        const size_t longest = size_t(std::max_element(lifts.begin(), lifts.end(), [](const Lift &a, const Lift &b) {
                                          return a.size < b.size;
                                      }) - lifts.begin());
        // Only with sole ownership of the bytes: data() on a shared array would first copy the
        // whole message.
        const bool inPlace = json.isDetached();
        qsizetype at = 0;
        for (size_t k = 0; k < lifts.size(); ++k) {
            const Lift &l = lifts[k];
            // Copies up to and including the opening quote; the next piece starts at the closing
            // one. With the lift {2, 2}, ["ab"] becomes [" then the place holder then "].
            rest.append(json.constData() + at, l.from - at);
            rest += written + QByteArray::number(qulonglong(k));
            // The slot is kept empty for now so that the indices still match. The move has to wait
            // until after the loop, because it overwrites bytes the other pieces are still copied
            // from.
            if (inPlace && k == longest)
                lifted.emplace_back(QByteArray());
            else
                lifted.emplace_back(QByteArray(json.constData() + l.from, l.size));
            at = l.from + l.size;
        }
        rest.append(json.constData() + at, json.size() - at);
        if (inPlace) {
            const Lift &l = lifts[longest];
            char *data = json.data();
            // Source and target may overlap, which memcpy does not allow.
            std::memmove(data, data + l.from, size_t(l.size));
            json.truncate(l.size);
            lifted[longest] = std::move(json);
        } else {
            LargeBuffer::release(json);
        }
    }
    const QJsonDocument doc = QJsonDocument::fromJson(rest);
    rest = QByteArray();
    std::optional<PageMessage> out;
    // A failed parse gives a document that is no array, and brackets around no value or several
    // are refused as well.
    if (doc.isArray() && doc.array().size() == 1) {
        out.emplace();
        out->body = lifted.empty() ? doc.array().at(0) : collect(doc.array().at(0), QString(), marker, lifted, out->texts);
    }
    // After a failed parse the lifted texts are all still here and are given back now.
    for (std::optional<QByteArray> &left : lifted)
        if (left)
            LargeBuffer::release(*left);
    return out;
}
