#pragma once
#include "PageTexts.h"
#include "TestWav.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// The sound a call or room page hands over while it records: its
// "recordingSound" pieces, put together as the WAV they make (with the holes
// they say went missing). Every piece must follow the one before it (its `at`
// where that one ended, holes counted) at the same rate;
// where one does not, `error` says how.
class PageSoundPieces {
public:
    // The piece's fields are in `fields` (the body of a call page's message,
    // the "data" object of a room page's); `dataPath` is where its Base64
    // stands in the message's long texts, had it been lifted there.
    void add(const QJsonObject &fields, const PageTexts &texts, const QString &dataPath)
    {
        // Silence the page found missing before sound it handed over moves
        // that sound on.
        for (const QJsonValue &hole : fields.value(QStringLiteral("holes")).toArray()) {
            const qint64 from = hole.toArray().at(0).toInteger(-1);
            const qint64 length = hole.toArray().at(1).toInteger(0);
            if (error.isEmpty() && (from < 0 || from > frames() || length == 0 || (length < 0 && (from || -length > frames()))))
                error = QStringLiteral("piece %1 says %2 frames went missing at frame %3 of %4")
                            .arg(pieces).arg(length).arg(from).arg(frames());
            // Fewer than no frames at 0: the first sound came from before the start.
            if (error.isEmpty() && length < 0)
                m_pcm.remove(0, -length * 2);
            else if (error.isEmpty())
                m_pcm.insert(from * 2, QByteArray(length * 2, '\0'));
        }
        const qint64 at = fields.value(QStringLiteral("at")).toInteger(-1);
        const int rate = fields.value(QStringLiteral("rate")).toInt();
        QByteArray pcm;
        if (const std::optional<QByteArray> text = texts.take(dataPath))
            pcm = QByteArray::fromBase64(*text);
        else
            pcm = QByteArray::fromBase64(fields.value(QStringLiteral("data")).toString().toLatin1());
        if (error.isEmpty() && at != frames())
            error = QStringLiteral("piece %1 at frame %2 where %3 frames were handed over").arg(pieces).arg(at).arg(frames());
        if (error.isEmpty() && rate <= 0)
            error = QStringLiteral("piece %1 without a rate").arg(pieces);
        if (error.isEmpty() && m_rate && rate != m_rate)
            error = QStringLiteral("piece %1 at %2 Hz after %3 Hz").arg(pieces).arg(rate).arg(m_rate);
        if (error.isEmpty() && pcm.size() % 2)
            error = QStringLiteral("piece %1 holds an odd number of bytes").arg(pieces);
        if (!m_rate)
            m_rate = rate;
        m_pcm += pcm;
        ++pieces;
    }
    qint64 frames() const { return m_pcm.size() / 2; }
    int rate() const { return m_rate; }
    // The pieces as one 16-bit mono WAV (a bare header where none came).
    QByteArray wav() const { return wavFile(m_pcm, m_rate ? m_rate : 48000); }

    // The page's "recordingComplete" says how many frames it handed over in all.
    void complete(const QJsonObject &fields)
    {
        if (!fields.value(QStringLiteral("streamed")).toBool())
            return;
        const qint64 said = fields.value(QStringLiteral("frames")).toInteger(-1);
        if (error.isEmpty() && said != frames())
            error = QStringLiteral("the page said %1 frames were handed over, %2 came").arg(said).arg(frames());
    }

    int pieces = 0;
    QString error;

private:
    QByteArray m_pcm;
    int m_rate = 0;
};
