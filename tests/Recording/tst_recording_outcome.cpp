/*
 * Checks the texts users read when a recording ends. A table of outcomes is rendered once as the
 * call panel's sentence and once as the room's note, and both are compared word for word together
 * with the severity. A second test renders every shape an outcome can take and looks each text up
 * in the README's tables, which are turned into patterns first. A changed wording therefore has to
 * be changed in the renderer, in the table here and in the README together.
 */
#include "RecordingOutcomeText.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QMap>
#include <QSet>
#include <QtTest>

using Kind = RecordingOutcome::Kind;
using PageEnd = RecordingOutcome::PageEnd;
using Severity = RecordingOutcome::Severity;
// Needed so that an outcome can be a column of a data table and be fetched again.
Q_DECLARE_METATYPE(RecordingOutcome)

// One end, two renderings: the call panel's sentence and the room page's
// capitals come from the same value, and so does their colour.
class TestRecordingOutcome : public QObject {
    Q_OBJECT

    static QString home(const QString &rest) { return QDir::homePath() + rest; }

private slots:
    // Each row gives an outcome, its severity, the call's sentence and the room's note. An empty
    // text means that side shows nothing for it.
    void rendersBothWays_data()
    {
        QTest::addColumn<RecordingOutcome>("outcome");
        QTest::addColumn<int>("severity");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("room");
        // The severities travel as plain int, a type QTest already knows and prints when a
        // comparison fails.
        const int ok = int(Severity::ok), warning = int(Severity::warning), failure = int(Severity::failure);
        // Sizes are in millions of bytes with one decimal: 1234567 gives 1.2MB.
        QTest::newRow("saved") << RecordingOutcome::of(Kind::saved, 1234567) << ok << "Saved 1.2MB" << "";
        QTest::newRow("gaps") << RecordingOutcome::of(Kind::soundGaps, 1234567) << warning
                              << "Saved 1.2MB \u2014 the sound has gaps" << "SAVED \u00b7 THE SOUND HAS GAPS";
        // Times are in milliseconds and the rest of a second is dropped: 83400 is 83.4 seconds and
        // reads 01:23.
        QTest::newRow("crash, kept until") << RecordingOutcome::pageEnded(Kind::pageCut, PageEnd::crashed, 5e6, 83400)
                                           << failure
                                           << "Saved 5.0MB \u2014 the call page crashed at 01:23; the sound after it is lost"
                                           << "THE PAGE STOPPED AT 01:23 \u00b7 THE SOUND AFTER IT IS LOST";
        // While the file is still being saved there is no size to tell, so the sentence opens with
        // "Saving..." and the 0 is not shown.
        QTest::newRow("hang, saying at once")
            << RecordingOutcome::pageEnded(Kind::savingCut, PageEnd::unanswered, 0, 7000) << failure
            << "Saving... \u2014 the call page stopped answering and was ended at 00:07; the sound after it is lost"
            << "THE PAGE STOPPED ANSWERING AND WAS ENDED AT 00:07 \u00b7 THE SOUND AFTER IT IS LOST";
        QTest::newRow("reload, film silent") << RecordingOutcome::pageEnded(Kind::soundCut, PageEnd::reloaded, 2e6)
                                             << failure
                                             << "Film saved silent, 2.0MB \u2014 the call page reloaded or closed during "
                                                "the recording; its sound is lost"
                                             << "THE PAGE RELOADED \u00b7 RECORDING STOPPED, FILM SAVED WITH NO SOUND";
        QTest::newRow("audio, page gone") << RecordingOutcome::pageEnded(Kind::pageGone, PageEnd::crashed) << failure
                                          << "Recording failed: the call page crashed before it handed over the sound"
                                          << "THE PAGE STOPPED \u00b7 RECORDING FAILED, ITS SOUND IS LOST";
        // The flag says whether there is a film. It changes the call's sentence from "the sound
        // ... is kept" to "the film and sound ... are kept"; the room's note is the same either
        // way.
        QTest::newRow("disk full, film") << RecordingOutcome::diskFullAt(true, 65000) << failure
                                         << "Recording stopped: the disk is full; the film and sound until 01:05 are kept"
                                         << "THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL 01:05";
        QTest::newRow("disk full, sound") << RecordingOutcome::diskFullAt(false, 5000) << failure
                                          << "Recording stopped: the disk is full; the sound until 00:05 is kept"
                                          << "THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL 00:05";
        // A folder below the home is shortened to ~ on both sides. In the room's note the reason
        // is put in capitals but the path is not, since a path in other letters would name another
        // folder.
        QTest::newRow("write error")
            << RecordingOutcome::writeFailedAt(true, 12000, home("/Downloads/floop-grip/rooms"),
                                               QStringLiteral("Read-only file system"))
            << failure
            << "Recording stopped: could not write to ~/Downloads/floop-grip/rooms (Read-only file system); the film "
               "and sound until 00:12 are kept"
            << "COULD NOT WRITE TO ~/Downloads/floop-grip/rooms (READ-ONLY FILE SYSTEM) \u00b7 RECORDING STOPPED, KEPT "
               "UNTIL 00:12";
        // With 0 ms kept the two sides differ: the call says that nothing was kept, the room still
        // gives the time as 00:00.
        QTest::newRow("write error, nothing kept")
            << RecordingOutcome::writeFailedAt(false, 0, QStringLiteral("/mnt/x"), QStringLiteral("Permission denied"))
            << failure << "Recording stopped: could not write to /mnt/x (Permission denied); nothing was kept"
            << "COULD NOT WRITE TO /mnt/x (PERMISSION DENIED) \u00b7 RECORDING STOPPED, KEPT UNTIL 00:00";
        // A full disk that then had no room to join the film either: the
        // call says both, the room the stop and what it kept.
        RecordingOutcome joinFailed = RecordingOutcome::of(Kind::soundBeside, 3e6);
        // of() takes just the kind and the size, so the time and the film flag are set by hand.
        // stoppedByWrite then puts the stop in front of this outcome, and the call's sentence
        // joins both with a dash.
        joinFailed.keptUntilMs = 9000;
        joinFailed.film = true;
        QTest::newRow("disk full, join failed")
            << RecordingOutcome::stoppedByWrite(joinFailed, QString(), QString()) << failure
            << "Recording stopped: the disk is full \u2014 Film saved silent, 3.0MB \u2014 its sound was saved beside it "
               "as audio.wav"
            << "THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL 00:09";
        // The call repeats the reason as given, while the room has a fixed wording of its own in
        // the past tense.
        QTest::newRow("refused file")
            << RecordingOutcome::because(Kind::notOwn, QStringLiteral("a file of the recording is not its own"))
            << failure << "Recording stopped: a file of the recording is not its own; nothing more was written"
            << "A FILE OF THE RECORDING WAS NOT ITS OWN \u00b7 RECORDING STOPPED, NOTHING WRITTEN THERE";
        QTest::newRow("blank film") << RecordingOutcome::of(Kind::soundOnly, 1e6) << failure
                                    << "Film showed nothing \u2014 sound saved as audio, 1.0MB"
                                    << "FILM SHOWED NOTHING \u00b7 SOUND SAVED AS AN AUDIO RECORDING";
        QTest::newRow("nothing") << RecordingOutcome::of(Kind::noFrames) << failure
                                 << "Recording failed: the film showed nothing and got no sound"
                                 << "RECORDING FAILED: THE FILM SHOWED NOTHING AND GOT NO SOUND";
        // The missing sound is told only in the call; the room says "POSTED", yet the severity is
        // a warning for both.
        QTest::newRow("posted silent") << RecordingOutcome::of(Kind::postedSilent) << warning
                                       << "Posted without its sound" << "POSTED";
        QTest::newRow("post failed")
            << RecordingOutcome::because(Kind::postFailed, QStringLiteral("Session expired (HTTP 401): sign in again"))
            << failure << "Post failed: Session expired (HTTP 401): sign in again"
            << "FAILED: SESSION EXPIRED (HTTP 401): SIGN IN AGAIN";
        QTest::newRow("uploading") << RecordingOutcome::of(Kind::uploading) << ok << "" << "UPLOADING";
    }
    void rendersBothWays()
    {
        QFETCH(RecordingOutcome, outcome);
        QFETCH(int, severity);
        QFETCH(QString, call);
        QFETCH(QString, room);
        QCOMPARE(int(outcome.severity()), severity);
        QCOMPARE(RecordingOutcomeText::callStatus(outcome), call);
        QCOMPARE(RecordingOutcomeText::roomNote(outcome), room);
    }

    // Every text the table can show is in the README's status tables, where
    // users look them up, in the colour it is shown in: a quoted text in a
    // table row, its placeholders (<MB>, <mm:ss>, <why>, <folder>, ...) and
    // elisions ("...") standing for what they name.
    void readmeListsEveryText()
    {
        struct Listed {
            QRegularExpression text;
            QString colour; // the row's second cell
        };
        // FG_SOURCE_DIR has to point at the source tree when the test runs. Unset, it leaves just
        // "/README.md", and the check below reports the name that was tried.
        QFile readme(qEnvironmentVariable("FG_SOURCE_DIR") + QStringLiteral("/README.md"));
        QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.fileName()));
        QList<Listed> listed;
        static const QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
        static const QRegularExpression wild(QStringLiteral("<[^<>]+>|\\.\\.\\.|\u2026"));
        for (const QString &line : QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1Char('|')))
                continue;
            // A row starts with a bar, so the split puts an empty string at 0, the first cell at 1
            // and the second, the colour, at 2. A row too short for that counts as having no
            // colour.
            const QStringList cells = line.split(QLatin1Char('|'));
            const QString colour = cells.size() > 2 ? cells.at(2).trimmed() : QString();
            // The whole line is searched, so a row may quote several texts in any cell, and all of
            // them get the colour of that row.
            for (auto m = quoted.globalMatch(line); m.hasNext();) {
                const QString text = m.next().captured(1);
                QString pattern;
                qsizetype at = 0;
                // Builds the pattern piece by piece: the words between placeholders are escaped,
                // each placeholder becomes an expression. "Saved <MB>MB" accepts "Saved 1.2MB" but
                // not "Saved 12MB", because a size needs its decimal.
                for (auto w = wild.globalMatch(text); w.hasNext();) {
                    const auto hit = w.next();
                    // A time or a size stands for one; any other placeholder for any words.
                    const QString name = hit.captured();
                    const QString any = name == QLatin1String("<MB>")                  ? QStringLiteral("[0-9]+\\.[0-9]")
                                        : name == QLatin1String("<mm:ss>") || name == QLatin1String("<m:ss>")
                                            ? QStringLiteral("[0-9]+:[0-9]{2}")
                                            : QStringLiteral(".*");
                    pattern += QRegularExpression::escape(text.mid(at, hit.capturedStart() - at)) + any;
                    at = hit.capturedEnd();
                }
                // Adds what follows the last placeholder, or the whole text when it has none.
                pattern += QRegularExpression::escape(text.mid(at));
                // The pattern has to cover the whole text. Without the anchors "Saved <MB>MB"
                // would also accept "Saved 1.2MB" followed by a note on gaps, and a missing row
                // would go unnoticed.
                listed << Listed{QRegularExpression(QRegularExpression::anchoredPattern(pattern)), colour};
            }
        }
        // Stops here if no quoted text was found at all, instead of reporting every text as
        // missing.
        QVERIFY(!listed.isEmpty());
        // Only what reaches the user: a running recording's and a stopped
        // one's working words are not shown where the status goes.
        const QSet<Kind> unseen{Kind::none, Kind::recording, Kind::processing};
        // Shapes that render alike share one entry, so each text is looked up once, with the
        // severity of the last shape that gave it.
        QMap<QString, RecordingOutcome::Severity> texts;
        for (const RecordingOutcome &o : RecordingOutcomeText::everyShape()) {
            if (unseen.contains(o.kind))
                continue;
            // A room's post is said as "POSTED" whatever it held.
            const QString room = o.kind == Kind::postedSilent ? QString() : RecordingOutcomeText::roomNote(o);
            for (const QString &text : {RecordingOutcomeText::callStatus(o), room})
                if (!text.isEmpty())
                    texts.insert(text, o.severity());
        }
        // The colour a severity is shown in, as the tables name it.
        const auto colourOf = [](RecordingOutcome::Severity s) {
            return s == RecordingOutcome::Severity::failure   ? QStringLiteral("red")
                   : s == RecordingOutcome::Severity::warning ? QStringLiteral("orange")
                                                              : QString();
        };
        QStringList missing, miscoloured;
        for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
            // The first pattern that matches decides, in the README's order. A row with a wide
            // placeholder such as <why> can therefore take a text, and lend it its colour, before
            // a more exact row further down.
            const auto row = std::find_if(listed.cbegin(), listed.cend(),
                                          [&](const Listed &l) { return l.text.match(it.key()).hasMatch(); });
            if (row == listed.cend()) {
                missing << it.key();
                continue;
            }
            const QString colour = colourOf(it.value());
            // A failure or warning needs a cell that begins with its colour, so words may follow
            // it. A text with severity ok accepts any cell, even an empty one, that does not begin
            // with red or orange.
            const bool shownAs = colour.isEmpty() ? !row->colour.startsWith(QLatin1String("red"))
                                                        && !row->colour.startsWith(QLatin1String("orange"))
                                                  : row->colour.startsWith(colour);
            if (!shownAs)
                miscoloured << it.key() + QStringLiteral(" (README: ") + row->colour + QLatin1Char(')');
        }
        // Printed before the checks because QVERIFY2 leaves the function at the first failure: a
        // wrong colour would otherwise hide the missing texts, and the last check gives only their
        // number.
        for (const QString &text : missing)
            qWarning("not in README.md's tables: \"%s\"", qPrintable(text));
        QVERIFY2(miscoloured.isEmpty(), qPrintable(miscoloured.join(QLatin1Char('\n'))));
        QVERIFY2(missing.isEmpty(), qPrintable(QString::number(missing.size()) + QStringLiteral(" of ")
                                               + QString::number(texts.size()) + QStringLiteral(" texts missing")));
    }
};

// Only texts are compared and no window is opened, so a core application without a display is
// enough.
QTEST_GUILESS_MAIN(TestRecordingOutcome)
#include "tst_recording_outcome.moc"
