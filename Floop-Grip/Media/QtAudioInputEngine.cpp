/*
 * Captures sound on a thread of its own and hands it on in blocks of a fixed number of frames,
 * split into one float array per channel. start() settles the format, makes the thread and opens
 * the source on it; from then on readAvailable() runs there at each readyRead, gathers interleaved
 * samples in m_pending and calls the tap. The tap, its format and its block size are shared
 * between threads under m_tapLock. The source and its device are used only on the engine thread,
 * which start() and stop() reach by blocking calls.
 */
#include "QtAudioInputEngine.h"

#include "QtAudioInputBackend.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>
#include <QMutexLocker>
#include <QThread>
#include <cstring>

QtAudioInputEngine::QtAudioInputEngine() = default;

QtAudioInputEngine::~QtAudioInputEngine()
{
    // With the tap gone first, no block is delivered while stop() waits for the engine thread.
    removeTap();
    stop();
}

QAudioDevice QtAudioInputEngine::device() const
{
    return m_device ? *m_device : QMediaDevices::defaultAudioInput();
}

// Device numbers are hashes, so the way back is to hash the ID of each present input and compare.
// On no match the earlier choice stays. A running capture keeps its device; the choice counts from
// the next start().
bool QtAudioInputEngine::setCurrentDevice(AudioDeviceID id)
{
    for (const QAudioDevice &d : QMediaDevices::audioInputs()) {
        if (QtAudioInputBackend::deviceIdFor(d.id()) == id) {
            m_device = d;
            return true;
        }
    }
    return false;
}

AudioTapFormat QtAudioInputEngine::inputFormat()
{
    const QAudioDevice d = device();
    if (d.isNull())
        return {0, 0, AudioTapFormat::CommonFormat::Float32, false};
    const QAudioFormat f = d.preferredFormat();
    // The source converts to float for us, so the input is offered as float,
    // one buffer per channel, like the tap delivers it.
    return {double(f.sampleRate()), f.channelCount(), AudioTapFormat::CommonFormat::Float32, false};
}

void QtAudioInputEngine::installTap(int bufferSize, const AudioTapFormat &format, Tap tap)
{
    QMutexLocker lock(&m_tapLock);
    // A block of no samples would keep the loop in readAvailable() going for ever, so zero and
    // negative sizes become 4096.
    m_bufferSize = bufferSize > 0 ? bufferSize : 4096;
    m_tapFormat = format;
    m_tap = std::move(tap);
}

void QtAudioInputEngine::removeTap()
{
    // readAvailable() holds this lock while it calls the tap, so once this returns no call is
    // running and none will follow. For the same reason the tap itself must not call removeTap()
    // or installTap().
    QMutexLocker lock(&m_tapLock);
    m_tap = nullptr;
}

std::optional<QString> QtAudioInputEngine::start()
{
    if (m_thread)
        return std::nullopt;
    const QAudioDevice dev = device();
    if (dev.isNull())
        return QStringLiteral("No audio input is available");

    AudioTapFormat tapFormat;
    {
        QMutexLocker lock(&m_tapLock);
        // inputFormat() takes no lock, which it must not do while this one is held: QMutex is not
        // recursive.
        tapFormat = m_tapFormat.usable() ? m_tapFormat : inputFormat();
    }
    QAudioFormat format;
    format.setSampleRate(int(tapFormat.sampleRate));
    format.setChannelCount(tapFormat.channelCount);
    format.setSampleFormat(QAudioFormat::Float);
    m_channels = tapFormat.channelCount;
    m_pending.clear();
    m_framesDelivered = 0;

    m_thread = new QThread();
    m_thread->setObjectName(QStringLiteral("audio-input"));
    m_context = new QObject();
    m_context->moveToThread(m_thread);
    m_thread->start();

    QString error;
    // The call blocks until the source is open or has failed, so the lambda may use this
    // function's locals by reference and error is settled afterwards. Called from the engine
    // thread itself it would deadlock.
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            m_source = new QAudioSource(dev, format);
            m_io = m_source->start();
            if (!m_io || m_source->error() != QAudio::NoError) {
                error = QStringLiteral("The audio input could not be opened (error %1)")
                            .arg(int(m_source->error()));
                delete m_source;
                m_source = nullptr;
                m_io = nullptr;
                return;
            }
            QObject::connect(m_io, &QIODevice::readyRead, m_context, [this] { readAvailable(); });
        },
        Qt::BlockingQueuedConnection);
    if (!error.isEmpty()) {
        // Ends the thread again, so that m_thread is null and a later start() can try afresh.
        stop();
        return error;
    }
    return std::nullopt;
}

void QtAudioInputEngine::stop()
{
    if (!m_thread)
        return;
    // The source goes on the thread that made it, while that thread's event loop still runs.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            if (m_io)
                QObject::disconnect(m_io, nullptr, m_context, nullptr);
            if (m_source) {
                m_source->stop();
                delete m_source;
            }
            m_source = nullptr;
            m_io = nullptr;
        },
        Qt::BlockingQueuedConnection);
    // m_context belongs to the engine thread, so it is deleted only after that thread has ended.
    m_thread->quit();
    m_thread->wait();
    delete m_context;
    delete m_thread;
    m_context = nullptr;
    m_thread = nullptr;
}

void QtAudioInputEngine::readAvailable()
{
    if (!m_io || m_channels <= 0)
        return;
    const QByteArray bytes = m_io->readAll();
    const size_t samples = size_t(bytes.size()) / sizeof(float);
    const size_t old = m_pending.size();
    m_pending.resize(old + samples);
    std::memcpy(m_pending.data() + old, bytes.constData(), samples * sizeof(float));

    QMutexLocker lock(&m_tapLock);
    const size_t channels = size_t(m_channels);
    const size_t block = size_t(m_bufferSize) * channels;
    size_t offset = 0;
    // Whole blocks only; the rest waits for the next read. With 2 channels and 4096 frames a block
    // is 8192 samples, so of 10000 pending one block goes out and 1808 stay.
    while (m_pending.size() - offset >= block) {
        AudioPcmBuffer buffer;
        buffer.format = m_tapFormat;
        buffer.format.channelCount = m_channels;
        buffer.frameLength = m_bufferSize;
        buffer.channels.assign(channels, std::vector<float>(size_t(m_bufferSize)));
        const float *src = m_pending.data() + offset;
        for (size_t f = 0; f < size_t(m_bufferSize); ++f)
            for (size_t c = 0; c < channels; ++c)
                buffer.channels[c][f] = src[f * channels + c];
        offset += block;
        if (m_tap)
            m_tap(buffer, m_framesDelivered);
        // Counted even without a tap, so the position given to a tap stays that of the stream: 0,
        // 4096, 8192 and so on.
        m_framesDelivered += m_bufferSize;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + qptrdiff(offset));
}
