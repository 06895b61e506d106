#include "FuzzEntries.h"

#include "FragmentedFilm.h"
#include "PageSoundWriter.h"
#include "PageWav.h"
#include "RecordingRecovery.h"
#include "RecordingScanner.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace FuzzEntries {
namespace {

const QString &workDir()
{
    static QTemporaryDir dir;
    static const QString path = dir.path();
    return path;
}

bool write(const QString &path, const char *data, qsizetype size)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data, size) == size;
}

// A few AAC frames behind ADTS headers, 48 kHz stereo, as the sound's encoder lays them.
QByteArray shortSound()
{
    QByteArray out;
    const int length = 64 + 7;
    for (int i = 0; i < 20; ++i) {
        const char head[] = {char(0xff), char(0xf1), char(0x40 | (3 << 2)), char((2 << 6) | ((length >> 11) & 3)),
                             char((length >> 3) & 0xff), char(((length & 7) << 5) | 0x1f), char(0xfc)};
        out.append(head, 7);
        out.append(QByteArray(64, char(i)));
    }
    return out;
}

// How long the page's pieces may take to reach the disk: a bound for a hang,
// not for speed.
constexpr int kWriterWaitMs = 20000;

quint64 le(const uint8_t *p, int bytes)
{
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The bytes as pieces and holes handed to the writer as a page hands them:
// each a kind byte, a 32-bit frame, a rate's choice, a 16-bit length (of the
// piece's Base64, or of the hole) and, for a piece, its Base64 bytes.
void handOver(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    const QString path = workDir() + QStringLiteral("/page-sound.wav");
    QFile::remove(path);
    QFile::remove(PageSoundWriter::encodedPathFor(path));
    static constexpr int rates[] = {8000, 16000, 22050, 44100, 48000, 96000, 7999, 400000};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    PageSoundWriter writer(path, size > 0 && data[0] & 0x10 ? now : 0);
    for (size_t at = 0; at + 8 <= size;) {
        const uint8_t kind = data[at];
        const qint64 frame = qint64(le(data + at + 1, 4));
        const int rate = rates[data[at + 5] % std::size(rates)];
        const qint64 length = qint64(le(data + at + 6, 2));
        at += 8;
        if (kind % 4 == 3) {
            writer.insertSilence(frame, kind & 4 ? -length : length);
            continue;
        }
        const qint64 taken = std::min<qint64>(length, qint64(size - at));
        const QByteArray base64(reinterpret_cast<const char *>(data + at), taken);
        at += size_t(taken);
        const std::optional<qint64> started = kind & 4 ? std::optional<qint64>(now - length) : std::nullopt;
        writer.append(frame, rate, started, kind & 8 ? QVariant(QString::fromLatin1(base64)) : QVariant(base64));
    }
    QEventLoop loop;
    QTimer::singleShot(kWriterWaitMs, &loop, &QEventLoop::quit);
    writer.finish([&loop](const PageSoundWriter::Result &) { loop.quit(); });
    loop.exec();
}

} // namespace

int join(const uint8_t *data, size_t size)
{
    const QString film = workDir() + QStringLiteral("/video.mp4");
    const QString sound = workDir() + QStringLiteral("/sound.aac");
    static const bool soundWritten = [&] {
        const QByteArray bytes = shortSound();
        return write(sound, bytes.constData(), bytes.size());
    }();
    if (!soundWritten || !write(film, reinterpret_cast<const char *>(data), qsizetype(size)))
        return 0;
    const int mode = size > 0 ? data[size - 1] % 4 : 0;
    // Joined, the film is made an ordinary one, as the stop may go on to.
    if (FragmentedFilm::joinSound(film, mode & 1 ? sound : QString(), mode & 2 ? 100 : -1, 250))
        FragmentedFilm::makePlain(film);
    return 0;
}

int recovery(const uint8_t *data, size_t size)
{
    const QString root = workDir() + QStringLiteral("/recordings");
    QDir(root).removeRecursively();
    const QString folder = root + QStringLiteral("/calls/call_2026-01-02_03-04-05");
    if (!QDir().mkpath(folder))
        return 0;
    quint32 filmShare = 0;
    if (size >= 4)
        filmShare = quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
    const char *rest = reinterpret_cast<const char *>(data) + std::min<size_t>(size, 4);
    const qsizetype restSize = qsizetype(size - std::min<size_t>(size, 4));
    const qsizetype filmSize = std::min<qsizetype>(filmShare, restSize);
    write(folder + QStringLiteral("/.video_only.mp4.part"), rest, filmSize);
    if (filmSize < restSize)
        write(folder + QStringLiteral("/.audio.wav.part"), rest + filmSize, restSize - filmSize);
    RecordingRecovery::Recovery recovery;
    // Joining is FFmpeg's muxing, not a reader of the cut-off parts: a join
    // that fails takes the recovery's other path.
    recovery.join = [](const QString &, const QString &, const QString &) { return false; };
    recovery.thumbnail = [](const QString &) { return std::optional<QByteArray>(); };
    RecordingRecovery::settleLeftoverParts(root, QDateTime::currentDateTime().addSecs(3600), nullptr, &recovery);
    RecordingScanner::scan(root);
    return 0;
}

int pageSound(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    PageWav::hasSamples(bytes);
    PageWav::durationMs(bytes);
    PageWav::hasGaps(bytes, PageWav::mutedSpans(QJsonDocument::fromJson(bytes).toVariant()));
    const QString path = workDir() + QStringLiteral("/page.wav");
    if (write(path, bytes.constData(), bytes.size()))
        PageWav::fileHasGaps(path);
    // The writer's threads are not started for nothing: a process that forks
    // to feed inputs has none before its children.
    if (size > 0)
        handOver(data, size);
    return 0;
}

} // namespace FuzzEntries
