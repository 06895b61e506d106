#include "SpeechRecognizer.h"

#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "AvResampler.h"

#include <QFileInfo>
#include <QRegularExpression>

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
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-logfn", "/dev/null", nullptr);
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
    Result result;
    bool ok = ps_start_utt(ps) >= 0;
    for (size_t at = 0; ok && at < samples.size(); at += kChunkSamples) {
        const size_t n = std::min(kChunkSamples, samples.size() - at);
        ok = ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE) >= 0;
    }
    ok = ps_end_utt(ps) >= 0 && ok;
    if (ok) {
        QStringList words;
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
        result.transcript = words.join(QLatin1Char(' '));
    } else {
        *error = QStringLiteral("speech recognition failed");
    }
    ps_free(ps);
    cmd_ln_free_r(config);
    if (!ok)
        return std::nullopt;
    return result;
}
