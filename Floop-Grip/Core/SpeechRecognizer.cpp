#include "SpeechRecognizer.h"

#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "AvResampler.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <pocketsphinx.h>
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

QString acousticModel(const QString &dir) { return dir + QStringLiteral("/en-us"); }
QString languageModel(const QString &dir) { return dir + QStringLiteral("/en-us.lm.bin"); }
QString dictionary(const QString &dir) { return dir + QStringLiteral("/cmudict-en-us.dict"); }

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

SpeechRecognizer::SpeechRecognizer(const QString &modelDir)
    : m_modelDir(modelDir.isEmpty() ? defaultModelDir() : modelDir)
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
    const QByteArray hmm = QFile::encodeName(acousticModel(m_modelDir));
    const QByteArray lm = QFile::encodeName(languageModel(m_modelDir));
    const QByteArray dict = QFile::encodeName(dictionary(m_modelDir));
    // Silence stays in: word times must count every frame of the audio.
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-remove_silence", "no", "-logfn", "/dev/null", nullptr);
    if (!config) {
        *error = QStringLiteral("the speech model could not be configured");
        return std::nullopt;
    }
    ps_decoder_t *ps = ps_init(config);
    if (!ps) {
        cmd_ln_free_r(config);
        *error = QStringLiteral("the speech model could not be loaded");
        return std::nullopt;
    }
    // Long recordings are recognised piece by piece, so no single search grows
    // with the length of the whole file. The decoder's frame count runs on from
    // one piece to the next, and with silence kept it counts every frame of
    // audio fed, so word times are times in the file.
    Result result;
    QStringList words;
    bool ok = true;
    for (const auto &[from, to] : utterances(samples)) {
        ok = ps_start_utt(ps) >= 0;
        for (size_t at = from; ok && at < to; at += kChunkSamples) {
            const size_t n = std::min(kChunkSamples, to - at);
            ok = ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE) >= 0;
        }
        ok = ps_end_utt(ps) >= 0 && ok;
        if (!ok)
            break;
        for (ps_seg_t *seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
            const auto word = spokenWord(ps_seg_word(seg));
            if (!word)
                continue;
            int start = 0, end = 0;
            ps_seg_frames(seg, &start, &end);
            words.append(*word);
            result.segments.append({*word, double(start) / kFramesPerSecond,
                                    double(std::max(end - start + 1, 0)) / kFramesPerSecond});
        }
    }
    if (ok)
        result.transcript = words.join(QLatin1Char(' '));
    else
        *error = QStringLiteral("speech recognition failed");
    ps_free(ps);
    cmd_ln_free_r(config);
    if (!ok)
        return std::nullopt;
    return result;
}
