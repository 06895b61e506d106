// Transcription of a spoken recording (espeak-ng sentences with pauses and a
// faint noise floor, 16 kHz mono WAV) against `pocketsphinx_continuous -infile`
// on the same file and model, both as processes pinned to the same CPUs (0 and 1
// unless given), each twice. Prints each round's wall time, then each one's mean
// wall time, real-time factor, CPU time and word error rate against the spoken
// text, and the ratio of the real-time factors.
// Usage: bench_speech [seconds] [cpu-list]
#include "SpeechRecognizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {
constexpr double kGoal = 0.55;

const char *const kSentences[] = {
    "The weather today is sunny with a light breeze from the west.",
    "I would like a cup of coffee and a slice of bread.",
    "Please remember to call your mother on Sunday afternoon.",
    "The train to the city leaves at half past seven.",
    "We need more time to finish the report before the meeting.",
    "She bought three apples and a bottle of milk at the market.",
    "The children played in the park until it was dark.",
    "Can you send me the pictures from our trip to the mountains.",
    "My brother works at a hospital near the river.",
    "Turn left at the next corner and walk two blocks.",
    "The music was so loud that nobody could hear the phone.",
    "He reads the newspaper every morning with his breakfast.",
    "Our team won the game by two points last night.",
    "Please close the window because it is getting cold.",
    "The book on the table belongs to my sister.",
    "They are planning a party for her birthday next week.",
};

QStringList words(const QString &text)
{
    QString t = text.toLower();
    for (QChar &c : t)
        if (!c.isLetter() && c != QLatin1Char('\''))
            c = QLatin1Char(' ');
    return t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Word error rate: edit distance between the word lists over the reference length.
double wordErrorRate(const QStringList &reference, const QStringList &heard)
{
    std::vector<int> row(size_t(heard.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= heard.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1,
                                       diagonal + (reference[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return reference.isEmpty() ? 0.0 : double(row.back()) / double(reference.size());
}

bool writeWav16k(const QString &path, const std::vector<qint16> &samples)
{
    QByteArray h;
    auto u32 = [&h](quint32 v) { for (int i = 0; i < 4; ++i) h.append(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&h](quint16 v) { h.append(char(v & 0xff)); h.append(char(v >> 8)); };
    const quint32 bytes = quint32(samples.size() * 2);
    h.append("RIFF");
    u32(36 + bytes);
    h.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h.append("data");
    u32(bytes);
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(h) == h.size()
        && f.write(reinterpret_cast<const char *>(samples.data()), bytes) == qint64(bytes);
}

// Sentences with pauses until `seconds` are filled, then white noise about 30 dB
// below the speech: digital silence would make the recogniser far worse than on
// any microphone.
bool makeRecording(const QString &dir, double seconds, QString *spoken, QString *wavPath)
{
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty())
        return false;
    std::vector<qint16> all;
    const size_t wanted = size_t(seconds * 16000);
    for (int i = 0; all.size() < wanted; ++i) {
        const QString sentence = QString::fromLatin1(kSentences[i % std::size(kSentences)]);
        const QString raw = dir + QStringLiteral("/sentence.wav");
        QProcess p;
        p.start(espeak, {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"), QStringLiteral("150"),
                         QStringLiteral("-w"), raw, sentence});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return false;
        QString error;
        const std::vector<qint16> said = SpeechRecognizer::decodeTo16kMono(raw, &error);
        if (said.empty())
            return false;
        all.insert(all.end(), said.begin(), said.end());
        all.insert(all.end(), 16000 * 6 / 10, 0); // 600 ms pause
        *spoken += sentence + QLatin1Char(' ');
    }
    double power = 0;
    size_t voiced = 0;
    for (qint16 s : all)
        if (s != 0) {
            power += double(s) * s;
            ++voiced;
        }
    const double noiseRms = std::sqrt(power / double(std::max<size_t>(voiced, 1))) / std::pow(10.0, 30.0 / 20.0);
    QRandomGenerator noise(7);
    for (qint16 &s : all) {
        const double n = (noise.generateDouble() * 2 - 1) * noiseRms * std::sqrt(3.0);
        s = qint16(std::clamp(std::lround(s + n), -32768L, 32767L));
    }
    *wavPath = dir + QStringLiteral("/speech.wav");
    return writeWav16k(*wavPath, all);
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;
};

Run runProcess(const QStringList &command, const QString &stdoutPath)
{
    std::vector<QByteArray> storage;
    for (const QString &a : command)
        storage.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = QFile::encodeName(stdoutPath);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Run r;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return r;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.seconds = timer.nsecsElapsed() / 1e9;
    r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

int recognizeOnly(const QString &wav)
{
    QString error;
    const auto result = SpeechRecognizer().recognizeFile(wav, &error);
    if (!result) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s\n", result->transcript.toUtf8().constData());
    return 0;
}

bool pinTo(const QString &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const QString &c : cpus.split(QLatin1Char(','), Qt::SkipEmptyParts))
        CPU_SET(c.toInt(), &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("--recognize"))
        return recognizeOnly(args[2]);
    const double seconds = args.size() > 1 ? std::max(5.0, args[1].toDouble()) : 60.0;
    const QString cpus = args.size() > 2 ? args[2] : QStringLiteral("0,1");

    const QString reference = QStandardPaths::findExecutable(QStringLiteral("pocketsphinx_continuous"));
    if (reference.isEmpty() || !SpeechRecognizer().isAvailable()) {
        std::printf("skipped: pocketsphinx_continuous (package pocketsphinx) or the en-us model is missing\n");
        return 0;
    }
    QTemporaryDir dir;
    QString spoken, wav;
    if (!dir.isValid() || !makeRecording(dir.path(), seconds, &spoken, &wav)) {
        std::printf("skipped: espeak-ng could not speak the recording\n");
        return 0;
    }
    const double length = double(QFileInfo(wav).size() - 44) / 2 / 16000;
    if (!pinTo(cpus)) {
        std::fprintf(stderr, "could not pin to CPUs %s\n", qPrintable(cpus));
        return 1;
    }
    std::printf("input: %.1f s of speech with a noise floor 30 dB down, 16 kHz mono; both pinned to CPUs %s\n",
                length, qPrintable(cpus));

    // Each runs twice, in the order reference, ours, ours, reference, so a change
    // of the machine's load during the run weighs on both alike; the figures
    // below are the means of the two rounds.
    const QString refOut = dir.filePath(QStringLiteral("reference.txt"));
    const QString oursOut = dir.filePath(QStringLiteral("ours.txt"));
    const auto runReference = [&](const QString &out) {
        return runProcess({reference, QStringLiteral("-infile"), wav, QStringLiteral("-logfn"),
                           QStringLiteral("/dev/null")}, out);
    };
    const auto runOurs = [&](const QString &out) {
        return runProcess({QCoreApplication::applicationFilePath(), QStringLiteral("--recognize"), wav}, out);
    };
    const Run refFirst = runReference(refOut);
    const Run oursFirst = runOurs(oursOut);
    const Run oursSecond = runOurs(dir.filePath(QStringLiteral("ours2.txt")));
    const Run refSecond = runReference(dir.filePath(QStringLiteral("reference2.txt")));
    if (!oursFirst.ok || !oursSecond.ok || !refFirst.ok || !refSecond.ok) {
        std::fprintf(stderr, "a run failed (recognizer: %s, pocketsphinx_continuous: %s)\n",
                     oursFirst.ok && oursSecond.ok ? "ok" : "failed", refFirst.ok && refSecond.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("rounds (wall): pocketsphinx_continuous %.2f s, recognizer %.2f s, recognizer %.2f s, "
                "pocketsphinx_continuous %.2f s\n",
                refFirst.seconds, oursFirst.seconds, oursSecond.seconds, refSecond.seconds);
    const Run ref {true, (refFirst.seconds + refSecond.seconds) / 2, (refFirst.cpuSeconds + refSecond.cpuSeconds) / 2};
    const Run ours {true, (oursFirst.seconds + oursSecond.seconds) / 2,
                    (oursFirst.cpuSeconds + oursSecond.cpuSeconds) / 2};
    const QStringList said = words(spoken);
    std::printf("pocketsphinx_continuous: %7.2f s wall, RTF %.3f, CPU %7.2f s, word errors %4.1f %%\n", ref.seconds,
                ref.seconds / length, ref.cpuSeconds, 100 * wordErrorRate(said, words(readAll(refOut))));
    std::printf("recognizer:              %7.2f s wall, RTF %.3f, CPU %7.2f s, word errors %4.1f %%\n", ours.seconds,
                ours.seconds / length, ours.cpuSeconds, 100 * wordErrorRate(said, words(readAll(oursOut))));
    const double ratio = ours.seconds / ref.seconds;
    std::printf("RTF ratio (recognizer / pocketsphinx_continuous): %.2fx (goal: at most %.2fx) %s\n", ratio, kGoal,
                ratio <= kGoal ? "MET" : "NOT MET");
    return 0;
}
