// Transcription of spoken recordings by the program's transcriber helper against
// `pocketsphinx_continuous -infile` on the same files and model, all as
// processes pinned to the same CPUs (0 and 1 unless given). The inputs are a table: several espeak-ng voices each reading
// its own sentences with pauses, each clean and with a white-noise floor 30 dB
// and 20 dB below the speech (mixed with sox); 16 kHz mono WAV. The reference
// runs twice per input: with the library's default search beams and with the
// recogniser's narrower ones, so the goal is measured on the same search. Each
// round runs the three in a rotated order. Per input: mean wall time and word
// error rate of each; then the totals, both time ratios, the word error rates
// over all inputs side by side and each one's peak memory: the summed PSS of
// the process and all its descendants (the transcriber's workers share its
// model's pages), sampled every 10 ms for both sides alike, and the largest
// maximum RSS of one process (wait4) beside it. All of it for recordings of
// 10, 30 and 60 s (short ones are what a quick floop sends), each length with
// the time from SEND to the transcript beside the ratio: the transcriber's
// process from its start to its answer, as the program runs it when the user
// sends. Each length is judged on its own; exits non-zero when a goal is not met.
// Usage: bench_speech [seconds per input, comma-separated (10,30,60)] [cpu-list] [rounds]
#include "Paths.h"
#include "SpeechRecognizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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
constexpr double kGoal = 0.55;        // wall time against the reference with the same beams
constexpr double kMemoryGoal = 1.5;   // peak memory against the reference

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

// Word errors: the edit distance between the word lists.
int wordErrors(const QStringList &reference, const QStringList &heard)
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
    return row.back();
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

struct Input {
    QString voice;
    int firstSentence = 0;
    int noiseDb = 0; // 0: clean
    QString name;
    QString wav;
    QString spoken;
    double seconds = 0;
};

// Sentences from `first` on, read by `voice`, with pauses until `seconds` are
// filled; 16 kHz mono.
bool speak(const QString &dir, const QString &voice, int first, double seconds, const QString &wavPath,
           QString *spoken, double *length)
{
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty())
        return false;
    std::vector<qint16> all;
    const size_t wanted = size_t(seconds * 16000);
    for (int i = first; all.size() < wanted; ++i) {
        const QString sentence = QString::fromLatin1(kSentences[size_t(i) % std::size(kSentences)]);
        const QString raw = dir + QStringLiteral("/sentence.wav");
        QProcess p;
        p.start(espeak, {QStringLiteral("-v"), voice, QStringLiteral("-s"), QStringLiteral("150"),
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
    *length = double(all.size()) / 16000;
    return writeWav16k(wavPath, all);
}

// RMS of the speech (the non-silent samples) of a 16-bit WAV written above.
double speechRms(const QString &wavPath)
{
    QFile f(wavPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = f.readAll().mid(44);
    const auto *s = reinterpret_cast<const qint16 *>(bytes.constData());
    double power = 0;
    size_t voiced = 0;
    for (qsizetype i = 0; i < bytes.size() / 2; ++i)
        if (s[i] != 0) {
            power += double(s[i]) * s[i];
            ++voiced;
        }
    return voiced ? std::sqrt(power / double(voiced)) : 0;
}

// A WAV written again with the plain 44-byte header pocketsphinx_continuous reads.
bool rewrite(const QString &from, const QString &to)
{
    QString error;
    const std::vector<qint16> samples = SpeechRecognizer::decodeTo16kMono(from, &error);
    return !samples.empty() && writeWav16k(to, samples);
}

// The clean recording with white noise `db` below its speech, mixed by sox.
bool addNoise(const QString &clean, double length, int db, const QString &noisy, const QString &dir)
{
    const QString sox = QStandardPaths::findExecutable(QStringLiteral("sox"));
    if (sox.isEmpty())
        return false;
    // sox's white noise is uniform over full scale: its RMS is 1/sqrt(3).
    const double volume = speechRms(clean) / std::pow(10.0, db / 20.0) * std::sqrt(3.0) / 32768.0;
    const QString noise = dir + QStringLiteral("/noise.wav");
    return QProcess::execute(sox, {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                   QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                   QStringLiteral("16"), noise, QStringLiteral("synth"), QString::number(length),
                                   QStringLiteral("whitenoise"), QStringLiteral("vol"), QString::number(volume)})
               == 0
           && QProcess::execute(sox, {QStringLiteral("-m"), QStringLiteral("-v"), QStringLiteral("1"), clean,
                                      QStringLiteral("-v"), QStringLiteral("1"), noise, QStringLiteral("-b"),
                                      QStringLiteral("16"), noise + QStringLiteral(".mixed.wav")})
               == 0
           && rewrite(noise + QStringLiteral(".mixed.wav"), noisy);
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKb = 0;    // the largest maximum resident set of the process or one it waited for
    long peakPssKb = 0; // the largest summed proportional set of the process and its descendants
};

// The process and every process below it, from the kernel's lists of children.
std::vector<pid_t> processTree(pid_t root)
{
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        QDir tasks(QStringLiteral("/proc/%1/task").arg(tree[i]));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &child : children.readAll().split(' '))
                if (const int pid = child.trimmed().toInt(); pid > 1)
                    tree.push_back(pid_t(pid));
        }
    }
    return tree;
}

// Proportional set size in kB: each page shared by n processes counts 1/n in
// each, so the sum over a tree counts a page the tree shares once.
long pssKb(pid_t pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : rollup.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Samples the summed PSS of a process tree every 10 ms until stopped. Samples
// taken before the process has replaced the spawning copy of this benchmark
// (its own name still) are not counted.
class TreeMemory {
public:
    TreeMemory(pid_t root, const QByteArray &name)
        : m_thread([this, root, name] {
            while (!m_stop) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(root));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) {
                    long sum = 0;
                    for (pid_t pid : processTree(root))
                        sum += pssKb(pid);
                    m_peakKb = std::max(m_peakKb.load(), sum);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    long stop()
    {
        m_stop = true;
        m_thread.join();
        return m_peakKb;
    }

private:
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_peakKb {0};
    std::thread m_thread;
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
    // The kernel's name of a process: the first 15 bytes of its file name.
    TreeMemory memory(pid, QFileInfo(command.first()).fileName().toLocal8Bit().left(15));
    int status = 0;
    rusage usage {};
    const pid_t waited = wait4(pid, &status, 0, &usage);
    r.seconds = timer.nsecsElapsed() / 1e9;
    r.peakPssKb = memory.stop();
    if (waited != pid)
        return r;
    r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
    r.peakKb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The transcript in the transcriber's answer.
QString transcript(const QString &path)
{
    QFile f(path);
    const auto result = f.open(QIODevice::ReadOnly) ? SpeechRecognizer::fromJson(f.readAll()) : std::nullopt;
    return result ? result->transcript : QString();
}

QString machineLoad()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2)
                                       : QStringLiteral("unknown");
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

namespace {
enum Outcome { Met, NotMet, Skipped, Failed };

// All inputs of one length, every side, the figures and the verdict.
Outcome runLength(double seconds, const QString &cpus, int rounds, const QString &reference, const QString &transcriber)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return Failed;
    // Three voices, each with sentences of its own; each clean, 30 dB and 20 dB.
    const struct {
        const char *voice;
        int firstSentence;
    } voices[] = {{"en-us", 0}, {"en-us+f3", 5}, {"en", 10}};
    std::vector<Input> inputs;
    for (const auto &v : voices) {
        const QString voice = QString::fromLatin1(v.voice);
        const QString clean = dir.filePath(voice + QStringLiteral("-clean.wav"));
        QString spoken;
        double length = 0;
        if (!speak(dir.path(), voice, v.firstSentence, seconds, clean, &spoken, &length)) {
            std::printf("skipped: espeak-ng could not speak the recording\n");
            return Skipped;
        }
        for (int db : {0, 30, 20}) {
            Input in;
            in.voice = voice;
            in.firstSentence = v.firstSentence;
            in.noiseDb = db;
            in.spoken = spoken;
            in.seconds = length;
            in.name = voice + (db ? QStringLiteral(" %1 dB").arg(db) : QStringLiteral(" clean"));
            in.wav = clean;
            if (db) {
                in.wav = dir.filePath(voice + QStringLiteral("-%1dB.wav").arg(db));
                if (!addNoise(clean, length, db, in.wav, dir.path())) {
                    std::fprintf(stderr, "sox could not mix the noise\n");
                    return Failed;
                }
            }
            inputs.push_back(in);
        }
    }
    // The recogniser keeps a dictionary cut down to the language model's words
    // with the application's data, made on its first use: here under the run's
    // own folder, made by one untimed run before the rounds.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    if (!runProcess({transcriber, inputs[0].wav},
                    dir.filePath(QStringLiteral("warm-up.txt")))
             .ok) {
        std::fprintf(stderr, "the recogniser failed\n");
        return Failed;
    }
    // The recogniser's beams (SpeechRecognizer.cpp); the library's are 7e-29 and 1e-48.
    const QStringList ourBeams{QStringLiteral("-wbeam"), QStringLiteral("1e-20"), QStringLiteral("-pbeam"),
                               QStringLiteral("1e-40")};
    std::printf("\ninputs: %zu recordings of %.0f s (3 voices x clean, 30 dB, 20 dB noise floors), 16 kHz mono; "
                "all pinned to CPUs %s; %d rounds each, order rotated; load %s\n",
                inputs.size(), seconds, qPrintable(cpus), rounds, qPrintable(machineLoad()));

    enum { Ours, RefSame, RefDefault, Sides };
    const char *const sideNames[Sides] = {"recognizer", "reference, same beams", "reference, default beams"};
    struct Totals {
        double seconds = 0, cpu = 0;
        long peakKb = 0, peakPssKb = 0;
        int errors = 0, words = 0;
    } totals[Sides];
    constexpr int kMaxAttempts = 3;
    int broken = 0;
    std::printf("%-18s | %-22s | %-22s | %-22s\n", "input", "recognizer", "reference, same beams",
                "reference, default beams");
    std::vector<double> sendToTranscript;
    double slowestSend = 0;
    for (size_t n = 0; n < inputs.size(); ++n) {
        const Input &in = inputs[n];
        double wall[Sides] = {}, cpu[Sides] = {};
        double slowest = 0;
        int errors[Sides] = {};
        const QStringList said = words(in.spoken);
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < Sides; ++k) {
                const int side = (k + round + int(n)) % Sides;
                const QString out = dir.filePath(QStringLiteral("out-%1.txt").arg(side));
                QStringList command;
                if (side == Ours)
                    command = {transcriber, in.wav};
                else
                    command = QStringList{reference, QStringLiteral("-infile"), in.wav, QStringLiteral("-logfn"),
                                          QStringLiteral("/dev/null")}
                              + (side == RefSame ? ourBeams : QStringList());
                Run r;
                for (int attempt = 0; attempt < kMaxAttempts && !r.ok; ++attempt) {
                    r = runProcess(command, out);
                    // A run whose memory was never sampled is no measurement either.
                    r.ok = r.ok && r.peakPssKb > 0;
                    if (!r.ok)
                        ++broken;
                }
                if (!r.ok) {
                    std::fprintf(stderr, "%s failed on %s\n", sideNames[side], qPrintable(in.name));
                    return Failed;
                }
                wall[side] += r.seconds / rounds;
                if (side == Ours)
                    slowest = std::max(slowest, r.seconds);
                cpu[side] += r.cpuSeconds / rounds;
                totals[side].peakKb = std::max(totals[side].peakKb, r.peakKb);
                totals[side].peakPssKb = std::max(totals[side].peakPssKb, r.peakPssKb);
                if (round == 0)
                    errors[side] = wordErrors(said, words(side == Ours ? transcript(out) : readAll(out)));
            }
        }
        char cells[Sides][64];
        for (int side = 0; side < Sides; ++side) {
            totals[side].seconds += wall[side];
            totals[side].cpu += cpu[side];
            totals[side].errors += errors[side];
            totals[side].words += int(said.size());
            std::snprintf(cells[side], sizeof cells[side], "%6.2f s, WER %5.1f %%", wall[side],
                          100.0 * errors[side] / std::max<qsizetype>(said.size(), 1));
        }
        std::printf("%-18s | %-22s | %-22s | %-22s\n", qPrintable(in.name), cells[Ours], cells[RefSame],
                    cells[RefDefault]);
        sendToTranscript.push_back(wall[Ours]);
        slowestSend = std::max(slowestSend, slowest);
    }
    if (broken > 0)
        std::printf("%d failed run(s) run again, not counted\n", broken);
    double audio = 0;
    for (const Input &in : inputs)
        audio += in.seconds;
    for (int side = 0; side < Sides; ++side)
        std::printf("%-26s %7.2f s wall, RTF %.3f, CPU %7.2f s, word errors %4.1f %% (%d of %d), peak memory "
                    "%6.1f MiB (PSS of the process tree), max RSS %6.1f MiB\n",
                    sideNames[side], totals[side].seconds, totals[side].seconds / audio, totals[side].cpu,
                    100.0 * totals[side].errors / std::max(totals[side].words, 1), totals[side].errors,
                    totals[side].words, totals[side].peakPssKb / 1024.0, totals[side].peakKb / 1024.0);
    const double same = totals[Ours].seconds / totals[RefSame].seconds;
    const double defaults = totals[Ours].seconds / totals[RefDefault].seconds;
    const double memory = double(totals[Ours].peakPssKb) / double(std::max(totals[RefSame].peakPssKb, 1L));
    const bool wordsOk = totals[Ours].errors <= totals[RefSame].errors;
    std::sort(sendToTranscript.begin(), sendToTranscript.end());
    std::printf("%.0f s recordings: SEND to transcript %.2f s median, %.2f s slowest; time ratio (recognizer / "
                "reference with the same beams): %.2fx (goal: at most %.2fx) %s\n",
                seconds, sendToTranscript[(sendToTranscript.size() - 1) / 2], slowestSend, same, kGoal,
                same <= kGoal ? "MET" : "NOT MET");
    std::printf("time ratio (recognizer / reference with default beams): %.2fx\n", defaults);
    std::printf("word errors (recognizer vs reference with the same beams): %d vs %d %s\n", totals[Ours].errors,
                totals[RefSame].errors, wordsOk ? "MET (no worse)" : "NOT MET (worse)");
    std::printf("peak memory ratio (recognizer / reference, PSS of the process trees): %.2fx (goal: at most %.2fx) "
                "%s\n",
                memory,
                kMemoryGoal, memory <= kMemoryGoal ? "MET" : "NOT MET");
    std::printf("load after: %s\n", qPrintable(machineLoad()));
    std::fflush(stdout);
    return same <= kGoal && wordsOk && memory <= kMemoryGoal ? Met : NotMet;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    std::vector<double> lengths;
    for (const QString &s : (args.size() > 1 ? args[1] : QStringLiteral("10,30,60")).split(QLatin1Char(',')))
        if (s.toDouble() > 0)
            lengths.push_back(std::max(5.0, s.toDouble()));
    if (lengths.empty())
        lengths = {10, 30, 60};
    const QString cpus = args.size() > 2 ? args[2] : QStringLiteral("0,1");
    const int rounds = args.size() > 3 ? std::max(1, args[3].toInt()) : 2;

    const QString reference = QStandardPaths::findExecutable(QStringLiteral("pocketsphinx_continuous"));
    const QString transcriber = Paths::transcriberTool();
    if (!QFileInfo(transcriber).isExecutable()) {
        std::fprintf(stderr, "the transcriber is missing: %s\n", qPrintable(transcriber));
        return 1;
    }
    if (reference.isEmpty() || !SpeechRecognizer().isAvailable()) {
        std::printf("skipped: pocketsphinx_continuous (package pocketsphinx) or the en-us model is missing\n");
        return 0;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty()) {
        std::printf("skipped: sox is missing\n");
        return 0;
    }
    if (!pinTo(cpus)) {
        std::fprintf(stderr, "could not pin to CPUs %s\n", qPrintable(cpus));
        return 1;
    }
    bool met = true;
    for (const double seconds : lengths) {
        const Outcome outcome = runLength(seconds, cpus, rounds, reference, transcriber);
        if (outcome == Skipped)
            return 0;
        if (outcome == Failed)
            return 1;
        met = met && outcome == Met;
    }
    std::printf("\ngoals at every length: %s\n", met ? "MET" : "NOT MET");
    return met ? 0 : 1;
}
