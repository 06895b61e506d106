#include "SpeechRecognizer.h"

#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "AvResampler.h"

#include "Paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <sched.h>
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
constexpr double kSilenceRms = 250.0;                            // about -42 dBFS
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

// Pieces of at least 1 s cut in the middle of pauses of 300 ms or more; a piece
// without any pause is cut at 60 s.
std::vector<std::pair<size_t, size_t>> utterances(const std::vector<qint16> &samples)
{
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    size_t quietFrom = 0, quietWindows = 0;
    for (size_t at = 0; at < samples.size(); at += kWindow) {
        if (windowRms(samples, at) < kSilenceRms) {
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

std::pair<size_t, size_t> voicedPart(const std::vector<qint16> &samples, std::pair<size_t, size_t> piece)
{
    size_t first = piece.second, last = piece.first;
    for (size_t at = piece.first; at < piece.second; at += kWindow) {
        if (windowRms(samples, at) >= kSilenceRms) {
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

std::vector<qint16> SpeechRecognizer::decodeTo16kMono(const QString &path, QString *error)
{
    std::vector<qint16> samples;
    AvInput input;
    if (!input.open(path, error))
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

// Decodes pieces on a decoder of its own. Pieces are independent: each starts
// from the same cepstral mean and its word times come from its own start, so
// any decoder can take any piece and finds the same words.
class PieceDecoder {
public:
    PieceDecoder(const QString &modelDir, const QString &dictionaryPath)
    {
        const QByteArray hmm = QFile::encodeName(acousticModel(modelDir));
        const QByteArray lm = QFile::encodeName(languageModel(modelDir));
        const QByteArray dict = QFile::encodeName(dictionaryPath);
        quietLibrary();
        // Silence stays in: word times must count every frame of the audio.
        // The word-exit and phone-transition beams are narrower than the
        // library's (7e-29 and 1e-48): half as many word ends go on to
        // language-model look-ups and the second pass, a third fewer HMMs are
        // searched, and on test speech as many words were right as with the
        // library's beams.
        m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                               dict.constData(), "-remove_silence", "no", "-wbeam", "1e-20", "-pbeam", "1e-40",
                               nullptr);
        if (m_config)
            m_ps = ps_init(m_config);
    }
    ~PieceDecoder()
    {
        if (m_ps)
            ps_free(m_ps);
        if (m_config)
            cmd_ln_free_r(m_config);
    }
    PieceDecoder(const PieceDecoder &) = delete;
    PieceDecoder &operator=(const PieceDecoder &) = delete;

    bool isReady() const { return m_ps != nullptr; }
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
} // namespace

std::optional<SpeechRecognizer::Result> SpeechRecognizer::recognizeFile(const QString &path, QString *error) const
{
    if (!isAvailable()) {
        *error = QStringLiteral("the speech model is missing in ") + m_modelDir;
        return std::nullopt;
    }
    const std::vector<qint16> samples = decodeTo16kMono(path, error);
    if (samples.empty()) {
        if (error->isEmpty())
            *error = QStringLiteral("the recording holds no audio");
        return std::nullopt;
    }
    // Long recordings are recognised piece by piece (cut at pauses), so no single
    // search grows with the length of the whole file, and the pieces are shared
    // out to one decoder per usable CPU. Results are joined in the file's order.
    std::vector<std::pair<size_t, size_t>> pieces = utterances(samples);
    for (auto &piece : pieces)
        piece = voicedPart(samples, piece);
    const size_t wanted = m_decoders > 0 ? size_t(m_decoders) : size_t(usableCpus());
    const size_t decoders = std::min(wanted, pieces.size());
    // Longest first, so the last pieces to start are short and the decoders
    // finish together; each result goes back to its piece's place.
    std::vector<size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&pieces](size_t a, size_t b) {
        return pieces[a].second - pieces[a].first > pieces[b].second - pieces[b].first;
    });
    std::atomic<size_t> next {0};
    std::atomic<bool> failed {false};
    std::once_flag measured;
    std::vector<mfcc_t> mean;
    std::vector<PieceResult> results(pieces.size());
    std::vector<char> loaded(decoders, 0);
    const QString dictionaryPath = searchDictionary(m_modelDir);
    const auto work = [&](size_t index) {
        PieceDecoder decoder(m_modelDir, dictionaryPath);
        loaded[index] = decoder.isReady();
        if (!decoder.isReady())
            return;
        // Measured on the first decoder's front-end settings (the model's own).
        std::call_once(measured, [&] { mean = meanCepstrum(decoder.config(), samples, pieces); });
        for (size_t k = next++; k < order.size() && !failed; k = next++) {
            const size_t i = order[k];
            results[i] = decoder.decode(samples, pieces[i].first, pieces[i].second, mean);
            if (!results[i].ok)
                failed = true;
        }
    };
    std::vector<std::thread> helpers;
    for (size_t index = 1; index < decoders; ++index)
        helpers.emplace_back(work, index);
    if (decoders > 0)
        work(0);
    for (std::thread &t : helpers)
        t.join();

    if (std::find(loaded.begin(), loaded.end(), 0) != loaded.end()) {
        *error = QStringLiteral("the speech model could not be loaded");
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
