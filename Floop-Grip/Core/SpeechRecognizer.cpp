#include "SpeechRecognizer.h"

#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "AvResampler.h"

#include "Json.h"
#include "Paths.h"
#include "ProcessRunner.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
}

#ifndef FG_POCKETSPHINX_MODEL_DIR
#define FG_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model/en-us"
#endif

namespace {
constexpr int kFramesPerSecond = 100; // the decoder's default frame rate
constexpr size_t kChunkSamples = 4096;

constexpr size_t kWindow = SpeechRecognizer::sampleRate / 10;   // 100 ms
constexpr double kSilenceRms = 250.0;                            // about -42 dBFS, at least
constexpr size_t kMinPauseWindows = 3;                           // 300 ms
constexpr size_t kMinUtterance = size_t(SpeechRecognizer::sampleRate) * 1;
constexpr size_t kMaxUtterance = size_t(SpeechRecognizer::sampleRate) * 60;

double windowRms(const std::vector<qint16> &samples, size_t from)
{
    const size_t to = std::min(samples.size(), from + kWindow);
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// The level below which a window is quiet. A microphone in a room hears a noise
// floor that can stand above -42 dBFS (a fan, a hum, the preamp's own hiss): with
// a fixed level such a recording would have no pause at all, be decoded as one
// piece by one worker, its pauses included. So the level is twice the
// recording's own floor (its quietest tenth of windows) where that is higher,
// though never above a quarter of its speech (its loudest tenth): where the
// speech hardly stands out, or there is no pause, its quiet sounds stay speech.
double silenceLevel(const std::vector<qint16> &samples)
{
    std::vector<double> levels;
    levels.reserve(samples.size() / kWindow + 1);
    for (size_t at = 0; at < samples.size(); at += kWindow)
        levels.push_back(windowRms(samples, at));
    if (levels.size() < 10)
        return kSilenceRms;
    const auto quantile = [&levels](double q) {
        const auto k = levels.begin() + std::ptrdiff_t(q * double(levels.size() - 1));
        std::nth_element(levels.begin(), k, levels.end());
        return *k;
    };
    const double floor = quantile(0.1);
    const double speech = quantile(0.9);
    return std::max(kSilenceRms, std::min(2 * floor, speech / 4));
}

// Pieces of at least 1 s cut in the middle of pauses of 300 ms or more; a piece
// without any pause is cut at 60 s.
std::vector<std::pair<size_t, size_t>> utterances(const std::vector<qint16> &samples, double quiet)
{
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    size_t quietFrom = 0, quietWindows = 0;
    for (size_t at = 0; at < samples.size(); at += kWindow) {
        if (windowRms(samples, at) < quiet) {
            if (quietWindows++ == 0)
                quietFrom = at;
        } else {
            if (quietWindows >= kMinPauseWindows && quietFrom - start >= kMinUtterance) {
                const size_t cut = quietFrom + (at - quietFrom) / 2;
                out.emplace_back(start, cut);
                start = cut;
            }
            quietWindows = 0;
        }
        if (at + kWindow - start >= kMaxUtterance) {
            out.emplace_back(start, at + kWindow);
            start = at + kWindow;
            quietWindows = 0;
        }
    }
    if (start < samples.size())
        out.emplace_back(start, samples.size());
    return out;
}

// The part of a piece the decoder needs: its first to its last loud window, with
// 100 ms of the quiet around them so the decoder still hears speech begin and
// end. The rest of the pause a piece was cut in holds no words and costs as much
// to decode as speech. A piece with no loud window at all (speech quieter than
// the threshold) is kept whole.
constexpr size_t kQuietKept = SpeechRecognizer::sampleRate / 10;

std::pair<size_t, size_t> voicedPart(const std::vector<qint16> &samples, std::pair<size_t, size_t> piece,
                                     double quiet)
{
    size_t first = piece.second, last = piece.first;
    for (size_t at = piece.first; at < piece.second; at += kWindow) {
        if (windowRms(samples, at) >= quiet) {
            if (first == piece.second)
                first = at;
            last = std::min(piece.second, at + kWindow);
        }
    }
    if (first == piece.second)
        return piece;
    return {std::max(piece.first, first > kQuietKept ? first - kQuietKept : 0),
            std::min(piece.second, last + kQuietKept)};
}

QString acousticModel(const QString &dir) { return dir + QStringLiteral("/en-us"); }
QString languageModel(const QString &dir) { return dir + QStringLiteral("/en-us.lm.bin"); }
QString dictionary(const QString &dir) { return dir + QStringLiteral("/cmudict-en-us.dict"); }

// The library's log is one process-wide stream that every decoder given a log
// file would reopen and close under the others: it is switched off once, and
// no decoder names one.
void quietLibrary()
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
}

// The pronunciation dictionary cut down to the words the language model knows.
// The search never enters a word the model has no score for, yet every decoder
// would hold all of the dictionary (134,000 entries against the model's 72,000
// words, about 13 MB a decoder), so the words found are the same either way.
// Made once per model and kept with the application's data; the whole
// dictionary when it cannot be made.
QString searchDictionary(const QString &modelDir)
{
    const QFileInfo dict(dictionary(modelDir)), lm(languageModel(modelDir));
    QCryptographicHash key(QCryptographicHash::Sha256);
    for (const QFileInfo &f : {dict, lm})
        key.addData((f.absoluteFilePath() + QLatin1Char('\n') + QString::number(f.size()) + QLatin1Char('\n')
                     + QString::number(f.lastModified().toMSecsSinceEpoch()) + QLatin1Char('\n'))
                        .toUtf8());
    const QString folder = Paths::applicationSupport() + QStringLiteral("/ZoderIdez/speech");
    const QString path = folder + QStringLiteral("/dictionary-") + QString::fromLatin1(key.result().toHex().left(16))
        + QStringLiteral(".dict");
    static std::mutex making;
    std::lock_guard lock(making);
    if (QFileInfo::exists(path))
        return path;

    quietLibrary();
    QSet<QByteArray> known;
    logmath_t *logmath = logmath_init(1.0001, 0, 0);
    ngram_model_t *model = logmath ? ngram_model_read(nullptr, QFile::encodeName(lm.filePath()).constData(),
                                                      NGRAM_AUTO, logmath)
                                   : nullptr;
    if (model) {
        const uint32 words = ngram_model_get_counts(model)[0];
        known.reserve(int(words));
        for (uint32 w = 0; w < words; ++w)
            if (const char *word = ngram_word(model, int32(w)))
                known.insert(QByteArray(word));
        ngram_model_free(model);
    }
    if (logmath)
        logmath_free(logmath);
    QFile in(dict.filePath());
    if (known.isEmpty() || !in.open(QIODevice::ReadOnly))
        return dict.filePath();
    const QByteArray all = in.readAll();
    QByteArray kept;
    kept.reserve(all.size());
    static const QRegularExpression alternate(QStringLiteral(R"(\(\d+\)$)"));
    for (const QByteArray &line : all.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space <= 0)
            continue;
        QByteArray word = line.left(space);
        if (word.endsWith(')'))
            word = QString::fromUtf8(word).remove(alternate).toUtf8();
        if (known.contains(word))
            kept += line + '\n';
    }
    QSaveFile out(path);
    if (kept.isEmpty() || !QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) || out.write(kept) != kept.size()
        || !out.commit())
        return dict.filePath();
    return path;
}

// Fillers and sentence marks are no words of the transcript; alternates carry
// their number in brackets ("read(2)").
std::optional<QString> spokenWord(const char *raw)
{
    if (!raw)
        return std::nullopt;
    QString word = QString::fromUtf8(raw);
    if (word.isEmpty() || word.startsWith(QLatin1Char('<')) || word.startsWith(QLatin1Char('[')))
        return std::nullopt;
    static const QRegularExpression alternate(QStringLiteral(R"(\(\d+\)$)"));
    word.remove(alternate);
    return word.isEmpty() ? std::nullopt : std::optional<QString>(word);
}
} // namespace

SpeechRecognizer::SpeechRecognizer(const QString &modelDir, int decoders)
    : m_modelDir(modelDir.isEmpty() ? defaultModelDir() : modelDir)
    , m_decoders(decoders)
{
}

QString SpeechRecognizer::defaultModelDir() { return QStringLiteral(FG_POCKETSPHINX_MODEL_DIR); }

bool SpeechRecognizer::isAvailable() const
{
    return QFileInfo(acousticModel(m_modelDir)).isDir() && QFileInfo::exists(languageModel(m_modelDir))
           && QFileInfo::exists(dictionary(m_modelDir));
}

namespace {
// More than any transcript of a recording of hours.
constexpr qint64 kMaxAnswerBytes = 64 * 1024 * 1024;
// What of the transcriber's error output goes into the error text.
constexpr qsizetype kMaxErrorChars = 300;
} // namespace

std::optional<SpeechRecognizer::Result> SpeechRecognizer::recognizeFile(const QString &path, QString *error) const
{
    if (!isAvailable()) {
        *error = QStringLiteral("the speech model is missing in ") + m_modelDir;
        return std::nullopt;
    }
    const QString program = m_transcriber.isEmpty() ? Paths::transcriberTool() : m_transcriber;
    if (!QFileInfo(program).isExecutable()) {
        *error = QStringLiteral("the transcriber is missing: ") + program;
        return std::nullopt;
    }
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = {QStringLiteral("--model"), m_modelDir};
    if (m_decoders > 0)
        spec.arguments += {QStringLiteral("--workers"), QString::number(m_decoders)};
    // The path as one argument after "--": a name starting with a dash stays a name.
    spec.arguments += {QStringLiteral("--"), path};
    const qint64 timeout = m_timing.baseMs + QFileInfo(path).size() * m_timing.perMegabyteMs / (1024 * 1024);
    spec.timeoutMs = int(std::clamp<qint64>(timeout, 1, std::numeric_limits<int>::max()));
    spec.mergeErrorOutput = false;
    const ProcessResult run = ProcessRunner::run(spec);
    // The transcriber's reason is its last line; libraries may have warned before it.
    const QString said =
        QString::fromUtf8(run.errorOutput).trimmed().split(QLatin1Char('\n')).constLast().trimmed().left(kMaxErrorChars);
    if (!run.started) {
        *error = QStringLiteral("the transcriber could not be started: ") + run.errorString;
        return std::nullopt;
    }
    if (run.timedOut) {
        *error = QStringLiteral("the transcriber did not finish within %1 s").arg(spec.timeoutMs / 1000);
        return std::nullopt;
    }
    if (run.crashed) {
        *error = QStringLiteral("the transcriber stopped unexpectedly");
        return std::nullopt;
    }
    if (run.exitCode != 0) {
        *error = said.isEmpty() ? QStringLiteral("the transcriber failed (exit code %1)").arg(run.exitCode) : said;
        return std::nullopt;
    }
    std::optional<Result> result =
        run.output.size() <= kMaxAnswerBytes ? fromJson(run.output) : std::nullopt;
    if (!result)
        *error = QStringLiteral("the transcriber's answer could not be read");
    return result;
}

QByteArray SpeechRecognizer::toJson(const Result &result)
{
    QJsonArray segments;
    for (const Segment &s : result.segments)
        segments.append(QJsonObject{{QStringLiteral("text"), s.text},
                                    {QStringLiteral("timestamp"), s.timestamp},
                                    {QStringLiteral("duration"), s.duration}});
    return Json::compact(
        QJsonObject{{QStringLiteral("transcript"), result.transcript}, {QStringLiteral("segments"), segments}});
}

std::optional<SpeechRecognizer::Result> SpeechRecognizer::fromJson(const QByteArray &json)
{
    const std::optional<QJsonObject> o = Json::parseObject(json);
    if (!o)
        return std::nullopt;
    const std::optional<QString> transcript = Json::optString(*o, QStringLiteral("transcript"));
    const std::optional<QJsonArray> segments = Json::optArray(*o, QStringLiteral("segments"));
    if (!transcript || !segments)
        return std::nullopt;
    Result result;
    result.transcript = *transcript;
    for (const QJsonValue &v : *segments) {
        const QJsonObject s = v.toObject();
        result.segments.append({Json::string(s, QStringLiteral("text")), Json::number(s, QStringLiteral("timestamp")),
                                Json::number(s, QStringLiteral("duration"))});
    }
    return result;
}

std::vector<qint16> SpeechRecognizer::decodeTo16kMono(const QString &path, QString *error)
{
    std::vector<qint16> samples;
    AvInput input;
    if (!input.open(path, AvInput::Kind::Wav, error))
        return samples;
    const int index = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (index < 0) {
        *error = QStringLiteral("no audio in the file");
        return samples;
    }
    AvCodecContext decoder = AvCodecContext::openDecoder(input.get()->streams[index]->codecpar, error);
    if (decoder.isNull())
        return samples;
    AvResampler resampler(AV_SAMPLE_FMT_S16, sampleRate, 1);
    const auto append = [&](const AVFrame *frame) {
        AvFrame converted = resampler.convert(frame, error);
        if (converted.isNull())
            return false;
        const auto *data = reinterpret_cast<const qint16 *>(converted->data[0]);
        samples.insert(samples.end(), data, data + converted->nb_samples);
        return true;
    };
    AvPacket packet;
    AvFrame decoded;
    bool ok = true;
    const auto drain = [&]() {
        while (ok && avcodec_receive_frame(decoder.get(), decoded.get()) >= 0) {
            ok = append(decoded.get());
            decoded.unref();
        }
    };
    while (ok) {
        if (input.read(packet) < 0) {
            avcodec_send_packet(decoder.get(), nullptr);
            drain();
            break;
        }
        const bool ours = packet->stream_index == index;
        if (ours && avcodec_send_packet(decoder.get(), packet.get()) < 0) {
            packet.unref();
            break;
        }
        packet.unref();
        if (ours)
            drain();
    }
    if (ok)
        ok = append(nullptr);
    if (!ok)
        samples.clear();
    return samples;
}

namespace {
// One piece of the recording as one decoder saw it.
struct PieceResult {
    bool ok = false;
    QList<SpeechRecognizer::Segment> segments;
};

// The mean cepstrum of what the decoders are given (the pieces, each framed on
// its own). Every piece starts from it: a decoder left to learn the channel from
// the speech it has already heard mishears its first pieces, and it would make a
// piece's words depend on which decoder took it.
std::vector<mfcc_t> meanCepstrum(cmd_ln_t *config, const std::vector<qint16> &samples,
                                 const std::vector<std::pair<size_t, size_t>> &pieces)
{
    fe_t *fe = fe_init_auto_r(config);
    if (!fe)
        return {};
    const int width = fe_get_output_size(fe);
    constexpr int32 kFrames = 256;
    std::vector<mfcc_t> buffer(size_t(width) * kFrames);
    std::vector<mfcc_t *> rows(kFrames);
    for (int32 f = 0; f < kFrames; ++f)
        rows[size_t(f)] = buffer.data() + size_t(f) * size_t(width);
    std::vector<double> sum(size_t(width), 0.0);
    size_t frames = 0;
    const auto add = [&](int32 n) {
        for (int32 f = 0; f < n; ++f)
            for (int k = 0; k < width; ++k)
                sum[size_t(k)] += rows[size_t(f)][k];
        frames += size_t(std::max(n, 0));
    };
    for (const auto &piece : pieces) {
        fe_start_utt(fe);
        const int16 *at = samples.data() + piece.first;
        size_t left = piece.second - piece.first;
        while (left > 0) {
            int32 n = kFrames;
            if (fe_process_frames(fe, &at, &left, rows.data(), &n, nullptr) < 0 || n == 0)
                break;
            add(n);
        }
        int32 n = 0;
        fe_end_utt(fe, rows[0], &n);
        add(std::min(n, int32(1)));
    }
    fe_free(fe);
    if (frames == 0)
        return {};
    std::vector<mfcc_t> mean(static_cast<size_t>(width), mfcc_t(0));
    for (int k = 0; k < width; ++k)
        mean[size_t(k)] = mfcc_t(sum[size_t(k)] / double(frames));
    return mean;
}

// The decoder's search over the language model (any name would do: it is the
// only search the decoder has).
constexpr char kSearch[] = "_default";

// Decodes pieces. Pieces are independent: each starts from the same cepstral
// mean and its word times come from its own start, so any decoder (or any copy
// of one) can take any piece and finds the same words.
class PieceDecoder {
public:
    PieceDecoder(const QString &modelDir, const QString &dictionaryPath)
    {
        const QByteArray hmm = QFile::encodeName(acousticModel(modelDir));
        const QByteArray lmPath = QFile::encodeName(languageModel(modelDir));
        const QByteArray dict = QFile::encodeName(dictionaryPath);
        quietLibrary();
        // Silence stays in: word times must count every frame of the audio.
        // The word-exit and phone-transition beams are narrower than the
        // library's (7e-29 and 1e-48): half as many word ends go on to
        // language-model look-ups and the second pass, a third fewer HMMs are
        // searched, and on test speech as many words were right as with the
        // library's beams.
        m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict", dict.constData(),
                               "-remove_silence", "no", "-wbeam", "1e-20", "-pbeam", "1e-40", nullptr);
        if (!m_config)
            return;
        // The language model takes as long to read as the acoustic model and the
        // dictionary together: it is read on a second thread meanwhile, with
        // options and log tables of its own (the decoder's are written while it
        // loads), set up like the decoder's: the library's language weight and
        // insertion penalty, the same log base, so its scores are in the
        // decoder's units.
        cmd_ln_t *lmConfig = cmd_ln_init(nullptr, ps_args(), TRUE, nullptr);
        logmath_t *lmath = lmConfig ? logmath_init(cmd_ln_float64_r(lmConfig, "-logbase"), 0, TRUE) : nullptr;
        ngram_model_t *lm = nullptr;
        std::thread reader;
        if (lmath)
            reader = std::thread([&] { lm = ngram_model_read(lmConfig, lmPath.constData(), NGRAM_AUTO, lmath); });
        m_ps = ps_init(m_config);
        if (reader.joinable())
            reader.join();
        if (m_ps && !lm) {
            ps_free(m_ps);
            m_ps = nullptr;
        }
        m_lm = lm;
        m_lmConfig = lmConfig;
        m_lmath = lmath;
    }
    ~PieceDecoder()
    {
        if (m_ps)
            ps_free(m_ps);
        if (m_lm)
            ngram_model_free(m_lm);
        if (m_lmath)
            logmath_free(m_lmath);
        if (m_lmConfig)
            cmd_ln_free_r(m_lmConfig);
        if (m_config)
            cmd_ln_free_r(m_config);
    }
    PieceDecoder(const PieceDecoder &) = delete;
    PieceDecoder &operator=(const PieceDecoder &) = delete;

    bool isReady() const { return m_ps != nullptr; }

    // Builds the search over the language model, once. Each worker builds its
    // own after the fork: the search is what decoding writes to, nearly every
    // page of it, and a search made before the fork would be copied page by
    // page, a fault at a time, into every worker. Built here it is each worker's
    // from the start, and the workers build theirs side by side. The models
    // stay shared: decoding only reads them.
    bool prepareSearch()
    {
        if (m_searchReady)
            return true;
        if (!m_ps || !m_lm || ps_set_lm(m_ps, kSearch, m_lm) < 0 || ps_set_search(m_ps, kSearch) < 0)
            return false;
        m_searchReady = true;
        return true;
    }
    cmd_ln_t *config() const { return ps_get_config(m_ps); }

    PieceResult decode(const std::vector<qint16> &samples, size_t from, size_t to, const std::vector<mfcc_t> &mean)
    {
        PieceResult result;
        feat_t *features = ps_get_feat(m_ps);
        if (!mean.empty() && features && features->cmn_struct
            && size_t(features->cmn_struct->veclen) == mean.size())
            cmn_live_set(features->cmn_struct, mean.data());
        // A new stream counts frames from the piece's start; the piece's place in
        // the file is added below, whichever decoder ran the pieces before it.
        bool ok = ps_start_stream(m_ps) >= 0 && ps_start_utt(m_ps) >= 0;
        for (size_t at = from; ok && at < to; at += kChunkSamples) {
            const size_t n = std::min(kChunkSamples, to - at);
            ok = ps_process_raw(m_ps, samples.data() + at, n, FALSE, FALSE) >= 0;
        }
        ok = ps_end_utt(m_ps) >= 0 && ok;
        if (!ok)
            return result;
        const double pieceStart = double(from) / SpeechRecognizer::sampleRate;
        for (ps_seg_t *seg = ps_seg_iter(m_ps); seg; seg = ps_seg_next(seg)) {
            const auto word = spokenWord(ps_seg_word(seg));
            if (!word)
                continue;
            int start = 0, end = 0;
            ps_seg_frames(seg, &start, &end);
            result.segments.append({*word, pieceStart + double(start) / kFramesPerSecond,
                                    double(std::max(end - start + 1, 0)) / kFramesPerSecond});
        }
        result.ok = true;
        return result;
    }

private:
    cmd_ln_t *m_config = nullptr;
    ps_decoder_t *m_ps = nullptr;
    // The language model and what it was read with, kept for the searches.
    ngram_model_t *m_lm = nullptr;
    cmd_ln_t *m_lmConfig = nullptr;
    logmath_t *m_lmath = nullptr;
    bool m_searchReady = false;
};

// The CPUs this process may run on (taskset and cgroup limits included).
int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, QThread::idealThreadCount());
}

// What the worker processes share: the next piece to take (in the order of the
// list every copy inherited) and whether one has failed.
struct WorkQueue {
    std::atomic<size_t> next {0};
    std::atomic<bool> failed {false};
    std::atomic<bool> noSearch {false}; // a worker could not build its search
};
static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the queue is shared between processes");

// The pieces one worker decoded, as it sends them to the first: the piece's
// number, whether it decoded, its words.
QByteArray packResults(const std::vector<PieceResult> &results, const std::vector<size_t> &taken)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    for (size_t i : taken) {
        out << quint64(i) << results[i].ok << qint32(results[i].segments.size());
        for (const SpeechRecognizer::Segment &s : results[i].segments)
            out << s.text << s.timestamp << s.duration;
    }
    return bytes;
}

bool unpackResults(const QByteArray &bytes, std::vector<PieceResult> &results)
{
    QDataStream in(bytes);
    while (!in.atEnd()) {
        quint64 index = 0;
        bool ok = false;
        qint32 count = 0;
        in >> index >> ok >> count;
        if (in.status() != QDataStream::Ok || index >= results.size() || count < 0)
            return false;
        PieceResult piece;
        piece.ok = ok;
        for (qint32 k = 0; k < count && in.status() == QDataStream::Ok; ++k) {
            SpeechRecognizer::Segment s;
            in >> s.text >> s.timestamp >> s.duration;
            piece.segments.append(s);
        }
        if (in.status() != QDataStream::Ok)
            return false;
        results[size_t(index)] = std::move(piece);
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

// Why a worker process ended badly; empty when it exited normally.
QString workerFailure(pid_t pid)
{
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got != pid)
        return QStringLiteral("a recognition worker was lost");
    if (WIFSIGNALED(status))
        return QStringLiteral("a recognition worker stopped on signal %1").arg(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("a recognition worker failed");
    return {};
}

// The decoder of a model, loaded on first use and kept for the life of the
// process: the transcriber recognises one recording and ends, and freeing the
// search's hundreds of thousands of small blocks takes longer than the exit.
// Null when the model cannot be loaded.
PieceDecoder *loadedDecoder(const QString &modelDir)
{
    static std::mutex guard;
    static QString loadedDir;
    static PieceDecoder *loaded = nullptr;
    std::lock_guard lock(guard);
    if (loaded && loadedDir == modelDir)
        return loaded;
    delete loaded;
    loaded = new PieceDecoder(modelDir, searchDictionary(modelDir));
    loadedDir = modelDir;
    if (!loaded->isReady()) {
        delete loaded;
        loaded = nullptr;
    }
    return loaded;
}
} // namespace

std::vector<std::pair<size_t, size_t>> SpeechRecognizer::pieces(const std::vector<qint16> &samples)
{
    const double quiet = silenceLevel(samples);
    std::vector<std::pair<size_t, size_t>> spans = utterances(samples, quiet);
    for (auto &span : spans)
        span = voicedPart(samples, span, quiet);
    return spans;
}

int SpeechRecognizer::workersFor(int usableCpus, double voicedSeconds, size_t pieces)
{
    const auto byLength = qint64(voicedSeconds / voicedSecondsPerWorker);
    return int(std::max<qint64>(1, std::min<qint64>({qint64(usableCpus), qint64(pieces), byLength})));
}

std::optional<SpeechRecognizer::Result> SpeechRecognizer::recognizeHere(const QString &path, QString *error) const
{
    if (!isAvailable()) {
        *error = QStringLiteral("the speech model is missing in ") + m_modelDir;
        return std::nullopt;
    }
    // The model loads while the recording is read and cut into pieces.
    const size_t wanted = m_decoders > 0 ? size_t(m_decoders) : size_t(usableCpus());
    std::vector<qint16> samples;
    std::vector<std::pair<size_t, size_t>> spans;
    QString audioError;
    std::thread reading([&] {
        samples = decodeTo16kMono(path, &audioError);
        spans = pieces(samples);
    });
    PieceDecoder *decoder = loadedDecoder(m_modelDir);
    reading.join();
    if (samples.empty()) {
        *error = audioError.isEmpty() ? QStringLiteral("the recording holds no audio") : audioError;
        return std::nullopt;
    }
    if (!decoder) {
        *error = QStringLiteral("the speech model could not be loaded");
        return std::nullopt;
    }
    // Measured on the decoder's front-end settings (the model's own).
    const std::vector<mfcc_t> mean = meanCepstrum(decoder->config(), samples, spans);
    const std::vector<std::pair<size_t, size_t>> &pieces = spans;

    // Long recordings are recognised piece by piece (cut at pauses), so no single
    // search grows with the length of the whole file, and the pieces are shared
    // out to one worker per usable CPU. The workers are copies of this process
    // made after the model is loaded: they share its pages (the model is read
    // once and held once), and each builds its own search and searches on its
    // own. Longest pieces first, so
    // the last to start are short and the workers finish together; results are
    // joined in the file's order.
    size_t workers = std::max<size_t>(1, std::min(wanted, pieces.size()));
    if (m_decoders <= 0) {
        size_t voiced = 0;
        for (const auto &piece : pieces)
            voiced += piece.second - piece.first;
        workers = size_t(workersFor(int(wanted), double(voiced) / sampleRate, pieces.size()));
    }
    std::vector<size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&pieces](size_t a, size_t b) {
        return pieces[a].second - pieces[a].first > pieces[b].second - pieces[b].first;
    });
    void *shared = ::mmap(nullptr, sizeof(WorkQueue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        *error = QStringLiteral("speech recognition could not start");
        return std::nullopt;
    }
    auto *queue = new (shared) WorkQueue;
    std::vector<PieceResult> results(pieces.size());
    const auto work = [&]() {
        std::vector<size_t> taken;
        if (!decoder->prepareSearch()) {
            queue->noSearch = true;
            queue->failed = true;
            return taken;
        }
        for (size_t k = queue->next++; k < order.size() && !queue->failed; k = queue->next++) {
            const size_t i = order[k];
            results[i] = decoder->decode(samples, pieces[i].first, pieces[i].second, mean);
            taken.push_back(i);
            if (!results[i].ok)
                queue->failed = true;
        }
        return taken;
    };
    struct Worker {
        pid_t pid;
        int fd;
    };
    std::vector<Worker> children;
    const pid_t parent = ::getpid();
    for (size_t w = 1; w < workers; ++w) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Goes with the process that made it, which alone reads its results.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            ::close(fds[0]);
            for (const Worker &other : children)
                ::close(other.fd);
            const std::vector<size_t> taken = work();
            ::_exit(writeAll(fds[1], packResults(results, taken)) ? 0 : 1);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            break; // fewer workers: the queue still hands out every piece
        }
        children.push_back({pid, fds[0]});
    }
    work();
    QString failure;
    for (const Worker &child : children) {
        const QByteArray bytes = readAll(child.fd);
        ::close(child.fd);
        const QString ended = workerFailure(child.pid);
        if (failure.isEmpty() && !ended.isEmpty())
            failure = ended;
        if (failure.isEmpty() && !unpackResults(bytes, results))
            failure = QStringLiteral("a recognition worker's results could not be read");
    }
    const bool noSearch = queue->noSearch;
    queue->~WorkQueue();
    ::munmap(shared, sizeof(WorkQueue));
    if (noSearch) {
        *error = QStringLiteral("the speech model could not be loaded");
        return std::nullopt;
    }
    if (!failure.isEmpty()) {
        *error = failure;
        return std::nullopt;
    }

    Result result;
    QStringList words;
    for (const PieceResult &piece : results) {
        if (!piece.ok) {
            *error = QStringLiteral("speech recognition failed");
            return std::nullopt;
        }
        for (const Segment &segment : piece.segments) {
            words.append(segment.text);
            result.segments.append(segment);
        }
    }
    result.transcript = words.join(QLatin1Char(' '));
    return result;
}
