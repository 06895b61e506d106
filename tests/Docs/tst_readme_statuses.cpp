/*
 * Compares the texts the program produces with two tables in the README, one for the call panel
 * and one for the room page. Each test builds a list of texts by calling the program's own
 * functions with sample values, and tableUnder() turns the matching table into patterns with a
 * colour. rowOf() then looks up each text, and the test gathers those without a row and those
 * whose colour differs. The environment variable FG_SOURCE_DIR must name the folder that holds
 * README.md.
 */
#include "CallOverlayStyle.h"
#include "CallRecordingController.h"
#include "CallRecordingPoster.h"
#include "SfuRoomManager.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

// A user meets the call panel's statuses and the room page's notes word for
// word: the README's two tables must hold every text the program makes, with
// the colour it shows, or a user looks one up and finds nothing.
class TestReadmeStatuses : public QObject {
    Q_OBJECT
private slots:
    void everyCallStatusIsInTheReadme();
    void everyRoomNoteIsInTheReadme();
};

namespace {
// One table row. A row may quote several texts, which then share its colour; the colour is kept as
// the trimmed wording of the second cell.
struct Row {
    QList<QRegularExpression> texts;
    QString colour;
};

// The rows of the table under `heading`: its first cell's quoted texts, with
// the placeholders (<MB>, <mm:ss>, <why>, ...) standing for what they name.
QList<Row> tableUnder(const QString &heading)
{
    // A file that cannot be opened, a heading that is not found and a heading with no table after
    // it all give an empty list, which the tests report as a missing table.
    QFile readme(qEnvironmentVariable("FG_SOURCE_DIR") + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'));
    // The heading must equal the whole line, including its # signs.
    qsizetype at = lines.indexOf(heading);
    if (at < 0)
        return {};
    // Passes over the prose between the heading and the first line that starts with a bar.
    while (++at < lines.size() && !lines.at(at).startsWith(QLatin1Char('|'))) {
    }
    QList<Row> rows;
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
    static const QRegularExpression placeholder(QStringLiteral("<[^<>]+>"));
    for (; at < lines.size() && lines.at(at).startsWith(QLatin1Char('|')); ++at) {
        // "| a | b |" splits into four parts, the outer two empty, so cell 1 is the text and cell
        // 2 the colour. The heading row and the dashes below it do not begin with a quote and are
        // skipped. A bar inside a quoted text would shift the cells.
        const QStringList cells = lines.at(at).split(QLatin1Char('|'));
        if (cells.size() < 4 || !cells.at(1).trimmed().startsWith(QLatin1Char('"')))
            continue;
        Row row;
        row.colour = cells.at(2).trimmed();
        for (auto m = quoted.globalMatch(cells.at(1)); m.hasNext();) {
            const QString text = m.next().captured(1);
            QString pattern;
            qsizetype from = 0;
            // Builds the pattern piece by piece: literal text is escaped, placeholders become
            // expressions. A text like "Saved (<MB> MB)" then matches "Saved (123.5 MB)", with the
            // brackets taken literally.
            for (auto p = placeholder.globalMatch(text); p.hasNext();) {
                const QRegularExpressionMatch hole = p.next();
                pattern += QRegularExpression::escape(text.mid(from, hole.capturedStart() - from));
                const QString name = hole.captured();
                // A size needs exactly one decimal and a time at least two digits of minutes.
                // Other placeholders accept any text that is not empty.
                pattern += name == QLatin1String("<MB>")      ? QStringLiteral("[0-9]+\\.[0-9]")
                         : name == QLatin1String("<mm:ss>")   ? QStringLiteral("[0-9]{2,}:[0-9]{2}")
                                                              : QStringLiteral(".+");
                from = hole.capturedEnd();
            }
            // The text after the last placeholder, or the whole text when it has none.
            pattern += QRegularExpression::escape(text.mid(from));
            // Anchored at both ends, so a status that merely contains a README text does not count
            // as listed.
            row.texts << QRegularExpression(QRegularExpression::anchoredPattern(pattern));
        }
        rows << row;
    }
    return rows;
}

// The row whose texts hold `text`, else null.
const Row *rowOf(const QList<Row> &rows, const QString &text)
{
    // The first match in table order wins, so a row with a broad placeholder can take a text meant
    // for a row further down. The pointer leads into the caller's list and is valid as long as
    // that list is.
    for (const Row &row : rows)
        for (const QRegularExpression &re : row.texts)
            if (re.match(text).hasMatch())
                return &row;
    return nullptr;
}
} // namespace

void TestReadmeStatuses::everyCallStatusIsInTheReadme()
{
    using C = CallRecordingController;
    using S = CallFilmSound::Sound;
    const qint64 size = 123456789;
    const qint64 at = 754000;
    const QString folder = QStringLiteral("~/Downloads/floop-grip/calls/call_2026-12-18_03-40-00");
    const QString why = QStringLiteral("Read-only file system");
    // Put together by hand: a new status is checked once it is added here. Functions that word
    // things differently by argument are called for each case, such as with and without a reason.
    QStringList statuses{
        C::savedStatus(size), C::soundGapsStatus(size), C::notSavedStatus(), C::noFramesStatus, C::pageGoneStatus,
        C::soundOnlyStatus(size), C::silentFilmStatus(size), C::soundOnItsWayStatus(size), C::soundBesideStatus(size),
        C::soundUnreadableStatus(size), C::soundNotSavedStatus(size, QStringLiteral("No space left on device")),
        C::diskFullStatus(true, at), C::diskFullStatus(false, at), C::writeFailedStatus(true, at, folder, why),
        C::writeFailedStatus(false, at, folder, why), C::writeFailedStatus(true, 0, folder, why),
        C::writeStoppedStatus(folder, QString(), C::soundBesideStatus(size)),
        C::writeStoppedStatus(folder, why, C::soundBesideStatus(size)),
        C::notOwnStatus(QStringLiteral(".audio.aac.part in the recording's folder is not the recording's own")),
        C::notOwnStatus(QStringLiteral("the recording's folder call_2026-12-18_03-40-00 is not the one it made")),
        C::filmFailedStatus(QStringLiteral("No space left on device")), C::filmFailedStatus(QString()),
        C::filmFailedStatus(QStringLiteral("video.mp4 is not a regular file")), C::postedSilentStatus,
        QStringLiteral("Recording failed: no data"), QStringLiteral("Posted!"),
        QStringLiteral("Can't read call_2026-12-16_05-30-00-12 \u2014 not posted"),
        CallRecordingPoster::failedStatus(QStringLiteral("Session expired (HTTP 401): sign in again"))};
    for (const S sound : {S::inFilm, S::noneFromPage, S::onItsWay, S::besideIt, S::unreadable, S::notWritten, S::lost,
                          S::lostInCrash, S::cutByReload, S::cutByCrash, S::lostUnanswered, S::cutUnanswered})
        statuses << C::filmStatus(size, sound);
    // Six statuses for each of the three ways a page can end, 18 in all.
    for (const C::PageEnd end : {C::PageEnd::reloaded, C::PageEnd::crashed, C::PageEnd::unanswered})
        statuses << C::soundLostStatus(size, end) << C::soundCutStatus(size, end) << C::pageGoneStatusFor(end)
                 << C::recordingCutStatus(end) << C::soundEndsStatus(size, end, at) << C::savingCutStatus(end, at);

    const QList<Row> rows = tableUnder(QStringLiteral("### The call panel"));
    QVERIFY2(!rows.isEmpty(), "README.md has no call panel status table under \"### The call panel\"");
    // Problems are gathered first and reported together, so one run shows the full list and not
    // just the first mismatch.
    QStringList missing, miscoloured;
    for (const QString &status : std::as_const(statuses)) {
        const Row *row = rowOf(rows, status);
        if (!row) {
            missing << status;
            continue;
        }
        const QColor shown = CallOverlayStyle::statusColor(status);
        // The colour comes from the function that styles the status. Anything other than red or
        // orange is called green, and the README cell must hold exactly that one word.
        const QString colour = shown == CallOverlayStyle::red()      ? QStringLiteral("red")
                             : shown == CallOverlayStyle::orange()   ? QStringLiteral("orange")
                                                                     : QStringLiteral("green");
        if (row->colour != colour)
            miscoloured << status + QStringLiteral(" (README: ") + row->colour + QStringLiteral(", shown: ") + colour
                               + QLatin1Char(')');
    }
    // Missing texts are reported first; a failure here ends the test, so wrong colours show up
    // once each text has a row.
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in the README:\n") + missing.join(QLatin1Char('\n'))));
    QVERIFY2(miscoloured.isEmpty(), qPrintable(miscoloured.join(QLatin1Char('\n'))));
}

void TestReadmeStatuses::everyRoomNoteIsInTheReadme()
{
    using R = SfuRoomManager;
    // Fixed notes and plain state words come first; the loop below adds three notes for each way a
    // page can end.
    QStringList notes{R::filmShowedNothingNote, R::filmFailedNote, R::silentFilmNote, R::soundUnreadableNote,
                      R::nothingRecordedNote,   R::emptySoundNote, R::soundGapsNote,  R::notOwnNote,
                      R::diskFullNote(754000),
                      R::writeFailedNote(QStringLiteral("/srv/rooms"), QStringLiteral("Read-only file system"), 754000),
                      QStringLiteral("NO RECORDING"), QStringLiteral("MUX FAILED"), QStringLiteral("FAILED: Upload failed"),
                      QStringLiteral("PREPARING"), QStringLiteral("UPLOADING"), QStringLiteral("POSTED")};
    for (const R::PageEnd end : {R::PageEnd::reloaded, R::PageEnd::crashed, R::PageEnd::unanswered})
        notes << R::pageGoneFilmNote(end) << R::pageGoneLostNote(end) << R::soundEndsNote(end, 754000);

    const QList<Row> rows = tableUnder(QStringLiteral("### The room page"));
    QVERIFY2(!rows.isEmpty(), "README.md has no room note table under \"### The room page\"");
    QStringList missing, miscoloured;
    for (const QString &note : std::as_const(notes)) {
        const Row *row = rowOf(rows, note);
        if (!row) {
            missing << note;
            continue;
        }
        const R::StatusTone tone = R::statusTone(note);
        // Looser than the call panel's check: the colour cell has to begin with the word and may
        // go on after it. A note that is neither failure nor warning may have any colour that does
        // not start with red or orange.
        const bool said = tone == R::StatusTone::failure   ? row->colour.startsWith(QLatin1String("red"))
                        : tone == R::StatusTone::warning ? row->colour.startsWith(QLatin1String("orange"))
                                                         : !row->colour.startsWith(QLatin1String("red"))
                                                               && !row->colour.startsWith(QLatin1String("orange"));
        if (!said)
            miscoloured << note + QStringLiteral(" (README: ") + row->colour + QLatin1Char(')');
    }
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in the README:\n") + missing.join(QLatin1Char('\n'))));
    QVERIFY2(miscoloured.isEmpty(), qPrintable(miscoloured.join(QLatin1Char('\n'))));
}

// Runs without a GUI application, so no display is needed; the colours compared here are plain
// values.
QTEST_GUILESS_MAIN(TestReadmeStatuses)
#include "tst_readme_statuses.moc"
