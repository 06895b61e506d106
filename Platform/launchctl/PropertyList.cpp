/*
 * Reads an XML property list by recursive descent over one QXmlStreamReader. parse steps into the
 * plist element and gives its first child to readValue, which handles simple values itself and
 * sends containers to readDict or readArray; these call it back one level deeper. They share the
 * stream's position, so a reader must stop on the end element of its own value. An empty result at
 * any depth travels up and fails the whole parse, so no partial list is returned.
 */
#include "PropertyList.h"

#include <QFile>
#include <QXmlStreamReader>

namespace {
struct Reader {
    QXmlStreamReader &r;
    // Tells parse why reading stopped, since an empty result carries no reason and the stream
    // itself reports no error in this case.
    bool tooDeep = false;
};

std::optional<QVariant> readValue(Reader &reader, int depth);

std::optional<QVariant> readDict(Reader &reader, int depth)
{
    QXmlStreamReader &r = reader.r;
    QVariantMap map;
    while (r.readNextStartElement()) {
        if (r.name() != QLatin1String("key"))
            return std::nullopt;
        const QString key = r.readElementText();
        // A key with nothing after it meets the dict's end element here, and the list is refused.
        if (!r.readNextStartElement())
            return std::nullopt;
        auto value = readValue(reader, depth + 1);
        if (!value)
            return std::nullopt;
        // A repeated key replaces the earlier value.
        map.insert(key, *value);
    }
    // The loop ends both at the closing tag and on malformed XML; the error flag tells them apart.
    return r.hasError() ? std::nullopt : std::optional<QVariant>(map);
}

std::optional<QVariant> readArray(Reader &reader, int depth)
{
    QXmlStreamReader &r = reader.r;
    QVariantList list;
    while (r.readNextStartElement()) {
        auto value = readValue(reader, depth + 1);
        if (!value)
            return std::nullopt;
        list.append(*value);
    }
    return r.hasError() ? std::nullopt : std::optional<QVariant>(list);
}

// Called with the reader on a value's start element; leaves it on its end element.
std::optional<QVariant> readValue(Reader &reader, int depth)
{
    QXmlStreamReader &r = reader.r;
    const auto name = r.name();
    if (name == QLatin1String("dict") || name == QLatin1String("array")) {
        // The outermost value has depth 0, so depths 0 to 63 pass and a 65th nested container is
        // refused.
        if (depth >= PropertyList::maxDepth) {
            reader.tooDeep = true;
            return std::nullopt;
        }
        return name == QLatin1String("dict") ? readDict(reader, depth) : readArray(reader, depth);
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        const bool v = name == QLatin1String("true");
        // Moves to the end element. Otherwise the container's loop would take this element's end
        // for its own and stop early.
        r.skipCurrentElement();
        return QVariant(v);
    }
    if (name == QLatin1String("integer")) {
        bool ok = false;
        const qint64 v = r.readElementText().trimmed().toLongLong(&ok);
        // Text that is no number, or does not fit, refuses the whole list instead of reading as 0.
        return ok ? std::optional<QVariant>(QVariant(v)) : std::nullopt;
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        const double v = r.readElementText().trimmed().toDouble(&ok);
        return ok ? std::optional<QVariant>(QVariant(v)) : std::nullopt;
    }
    // Dates and data stay as the text in the file; data is not decoded.
    if (name == QLatin1String("string") || name == QLatin1String("date") || name == QLatin1String("data"))
        return QVariant(r.readElementText());
    return std::nullopt;
}
} // namespace

std::optional<QVariant> PropertyList::parse(const QByteArray &xml, QString *error)
{
    QXmlStreamReader r(xml);
    Reader reader{r};
    std::optional<QVariant> result;
    // Just the first value inside plist is read; anything after it is not looked at.
    if (r.readNextStartElement() && r.name() == QLatin1String("plist") && r.readNextStartElement())
        result = readValue(reader, 0);
    if (r.hasError() || !result) {
        if (error)
            *error = reader.tooDeep ? QStringLiteral("nested deeper than %1 levels").arg(maxDepth)
                     : r.hasError() ? r.errorString()
                                    : QStringLiteral("not a property list");
        return std::nullopt;
    }
    return result;
}

std::optional<QVariant> PropertyList::readFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = f.errorString();
        return std::nullopt;
    }
    return parse(f.readAll(), error);
}
