#include "QtAudioInputBackend.h"

#include "QtAudioInputEngine.h"

#include <QAudioDevice>
#include <QCryptographicHash>
#include <QMediaDevices>

QtAudioInputBackend::QtAudioInputBackend(QObject *parent)
    : QObject(parent)
{
}

void QtAudioInputBackend::connectToSoundServer()
{
    if (m_devices)
        return;
    // Made on first use rather than with the backend: the media integration
    // connects to the sound server (a thread and a round trip or more) and the
    // program's first window does not wait for that.
    m_devices = new QMediaDevices(this);
    // The media integration keeps its sound-server connection on the thread that
    // touches it first; make that the main thread, before any engine thread does.
    QMediaDevices::audioInputs();
    const auto notify = [this] {
        if (m_handler)
            m_handler();
    };
    connect(m_devices, &QMediaDevices::audioInputsChanged, this, notify);
}

QtAudioInputBackend::~QtAudioInputBackend() = default;

AudioDeviceID QtAudioInputBackend::deviceIdFor(const QByteArray &qtDeviceId)
{
    const QByteArray digest = QCryptographicHash::hash(qtDeviceId, QCryptographicHash::Sha256);
    quint32 id = 0;
    for (int i = 0; i < 4 && i < digest.size(); ++i)
        id = (id << 8) | quint8(digest.at(i));
    return id == 0 ? 1 : id;
}

QList<AudioInputDevice> QtAudioInputBackend::inputDevices()
{
    connectToSoundServer();
    QList<AudioInputDevice> out;
    for (const QAudioDevice &d : QMediaDevices::audioInputs()) {
        if (d.isNull() || d.maximumChannelCount() <= 0)
            continue;
        out.append({deviceIdFor(d.id()), d.description()});
    }
    return out;
}

AudioDeviceID QtAudioInputBackend::defaultInputDevice()
{
    connectToSoundServer();
    const QAudioDevice d = QMediaDevices::defaultAudioInput();
    return d.isNull() ? 0 : deviceIdFor(d.id());
}

bool QtAudioInputBackend::hasDefaultCaptureDevice()
{
    connectToSoundServer();
    return !QMediaDevices::defaultAudioInput().isNull();
}

std::shared_ptr<AudioInputEngine> QtAudioInputBackend::makeEngine()
{
    connectToSoundServer();
    return std::make_shared<QtAudioInputEngine>();
}

void QtAudioInputBackend::setConfigurationChangeHandler(std::function<void()> handler)
{
    m_handler = std::move(handler);
    connectToSoundServer();
}
