/*
 * Runs a voice post from key press to link. Key events from the hook go first to a busy reel and
 * otherwise drive a phase that moves from idle to recording to uploading and back. Recording feeds
 * microphone blocks into a temporary WAV; stopping copies it to the library, starts a
 * transcription and builds a video in the background, which then goes to the uploader and is
 * watched until its post ends. The phase guards nearly every step, so a late key, tick or button
 * does nothing. Once the monitor recorder has been suspended, every way back to idle must pass
 * through resumeMonitor().
 */
#include "QuickFloop.h"

#include "AlertWindow.h"
#include "AtomicFile.h"
#include "AudioRecorder.h"
#include "AvBackground.h"
#include "CameraManager.h"
#include "FloopUploader.h"
#include "FloopfishImage.h"
#include "Log.h"
#include "MediaModule.h"
#include "Paths.h"
#include "ReelKeyTarget.h"
#include "SessionKeyboardHook.h"
#include "Text.h"
#include "Theme.h"
#include "WavFileWriter.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

namespace {
const QString kComponent = QStringLiteral("QuickFloop");
// Centred in the 1080x1920 frame: 440 + 200 + 440 = 1080 across and 860 + 200 + 860 = 1920 down. A
// change of the video size needs a new rectangle.
constexpr QRect kFishRect(440, 860, 200, 200);
constexpr int kJpegQuality = 90;

// Also called from the background jobs, not just from the main thread.
void log(const QString &message) { Log::line(kComponent, message); }

QString unixSeconds() { return QString::number(QDateTime::currentSecsSinceEpoch()); }

// Gives nothing for a null image, a failed write or an empty result, so a caller can fall back to
// another picture. The conversion to RGB32 comes first because JPEG has no alpha channel.
std::optional<QByteArray> encodeJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kJpegQuality);
    if (image.isNull() || !writer.write(image.convertToFormat(QImage::Format_RGB32)) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

QImage blackFrame()
{
    // A new QImage has uninitialised pixels, so the fill is needed even where a picture will cover
    // it. The image is null if its memory could not be had, and callers check for that before
    // painting.
    QImage frame(FloopUploader::videoWidth, FloopUploader::videoHeight, QImage::Format_ARGB32_Premultiplied);
    if (!frame.isNull())
        frame.fill(QColor(0, 0, 0));
    return frame;
}

// The camera's last photo, cut to 9:16, as a full frame.
QImage cameraFrame(const QImage &photo)
{
    QImage frame = blackFrame();
    if (frame.isNull())
        return frame;
    // The crop already has the frame's 9:16 shape, so scaling it to the full rectangle does not
    // distort it.
    QPainter p(&frame);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, frame.width(), frame.height()), CameraManager::cropTo9by16(photo));
    return frame;
}

// What the background job of performUpload() hands back to the main thread. It holds plain values,
// so neither side shares an object with the other.
struct Assembly {
    QString videoPath;
    std::optional<QByteArray> thumbnail;
    // The assembly's lines for the uploader's log, added on its thread.
    QStringList uploaderLines;
};
} // namespace

QuickFloop::QuickFloop(std::shared_ptr<KeyboardHook> hook, std::shared_ptr<AudioInputBackend> audio, QObject *parent)
    : QuickFloop(std::move(hook), std::move(audio), Timing{}, parent)
{
}

// The panel is a child of this object and goes with it. A null hook or audio backend is replaced
// by the default one, so the rest of the code uses both without checking.
QuickFloop::QuickFloop(std::shared_ptr<KeyboardHook> hook, std::shared_ptr<AudioInputBackend> audio, Timing timing,
                       QObject *parent)
    : QObject(parent), m_hook(std::move(hook)), m_audio(std::move(audio)), m_timing(timing),
      m_hud(new QuickFloopHUD(timing.hud, this))
{
    if (!m_hook)
        m_hook = SessionKeyboardHook::create();
    if (!m_audio)
        m_audio = MediaModule::audioInputBackend();
}

QuickFloop::~QuickFloop() { stopEngine(); }

// ---- Keyboard hook ----

void QuickFloop::startMonitoring()
{
    // A second call after a successful attach must not attach the hook twice.
    if (m_isActive)
        return;
    if (m_hook->isTrusted()) {
        attachMonitors();
        return;
    }
    log(QStringLiteral("Accessibility not yet granted — polling until enabled"));
    schedulePermissionPoll();
}

// Asks the hook again at each tick until it may read the keyboard, then attaches once. Deleting
// the previous timer first keeps a repeated startMonitoring() from leaving two polls running.
void QuickFloop::schedulePermissionPoll()
{
    delete m_permissionPollTimer.data();
    auto *timer = new QTimer(this);
    timer->setInterval(m_timing.permissionPollMs);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        if (!m_hook->isTrusted())
            return;
        // This runs inside the timer's own signal, so the timer is stopped at once and deleted
        // later from the event loop.
        timer->stop();
        timer->deleteLater();
        log(QStringLiteral("Accessibility granted — attaching monitors"));
        attachMonitors();
    });
    m_permissionPollTimer = timer;
    timer->start();
}

void QuickFloop::attachMonitors()
{
    // The hook is shared and may outlive this object; the guarded pointer turns a late event into
    // a plain "not handled".
    QPointer<QuickFloop> self(this);
    const bool attached = m_hook->attach([self](const KeyboardHook::Event &event) {
        return self ? self->handleKeyEvent(event) : false;
    });
    if (!attached) {
        log(QStringLiteral("Failed to attach the ") + m_hook->name()
            + QStringLiteral(" — the keyboard likely cannot be read"));
        m_isActive = false;
        emit changed();
        return;
    }
    m_isActive = true;
    emit changed();
    log(m_hook->name() + QStringLiteral(" attached (isActive=true)"));
    // Has to follow m_isActive = true, since updateReelGrabs() passes the grab to the hook only
    // while active. A reel that is already busy gets its keys from here on.
    updateReelGrabs();
}

void QuickFloop::openAccessibilitySettings()
{
    // An empty hint means there is nothing for the user to change, so no alert is shown.
    const QString hint = SessionKeyboardHook::accessHint();
    if (hint.isEmpty()) {
        log(QStringLiteral("The keyboard hook can already read the keyboard; nothing to open"));
        return;
    }
    // One alert however often the user presses: the open one comes forward.
    static QPointer<QMessageBox> open;
    // The pointer is static because the method is, and it clears itself when the box is deleted. A
    // box that was closed but still exists is not visible, so a new one is made.
    if (open && open->isVisible()) {
        AlertWindow::bringForward(open);
        return;
    }
    log(QStringLiteral("Showing how to let the keyboard hook read the keyboard"));
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Allow the Quick Floop Shortcut"), hint,
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("keyboardAccessHint"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    open = box;
    AlertWindow::show(box);
}

void QuickFloop::activateNimbo()
{
    // Takes the same two conditions as the double tap: no floop under way and no busy reel.
    if (m_phase == Phase::idle && !reelBusy())
        startRecording();
}

bool QuickFloop::reelBusy() const { return reelDelegate && reelDelegate->isBusy(); }

// Keeps the hook's grab of Space and Escape in step with the reel's busy state. It runs on attach,
// on each busyChanged and when a key event finds that the reel has been exchanged.
void QuickFloop::updateReelGrabs()
{
    // reelDelegate is a public field that can be set without notice, so the reel last connected to
    // is remembered. The old one is disconnected first, or its signals would go on arriving here.
    if (m_watchedReel != reelDelegate) {
        if (m_watchedReel)
            disconnect(m_watchedReel, nullptr, this, nullptr);
        m_watchedReel = reelDelegate;
        if (m_watchedReel)
            connect(m_watchedReel, &ReelKeyTarget::busyChanged, this, &QuickFloop::updateReelGrabs);
    }
    if (m_isActive)
        m_hook->setSwallowSpaceAndEscape(reelBusy());
}

// Sorts one event in a fixed order: hook trouble, Super-J, a busy reel, then the phase. The answer
// is true just for Super-J and for Space or Escape passed to a busy reel. During a recording those
// two keys act, yet the answer is false.
bool QuickFloop::handleKeyEvent(const KeyboardHook::Event &event)
{
    using Type = KeyboardHook::EventType;
    // The hook reports here that it was switched off; without reenable() no further keys would
    // come.
    if (event.type == Type::DisabledByTimeout || event.type == Type::DisabledByUserInput) {
        if (m_isActive)
            m_hook->reenable();
        return false;
    }
    if (m_watchedReel != reelDelegate)
        updateReelGrabs();
    const KeyboardHook::KeyCodes codes = m_hook->keyCodes();
    const bool keyDown = event.type == Type::KeyDown;
    // The masked flags must equal Command exactly, so J with a second modifier from the mask, such
    // as one held along with Super, does not match.
    const bool commandJ = keyDown && event.keyCode == codes.j
                          && (event.flags & KeyboardHook::modifierMask) == KeyboardHook::Command;
    const QPointer<ReelKeyTarget> reel = reelDelegate;
    const bool busy = reel && reel->isBusy();

    if (commandJ) {
        // A busy reel is not activated again, but the key still counts as handled.
        if (busy)
            return true;
        log(QStringLiteral("Cmd+J — activating reel"));
        if (reel)
            reel->activate();
        return true;
    }
    // While the reel is busy no event gets past this block, so Right Super taps cannot start a
    // floop and Space or Escape cannot touch a recording.
    if (busy) {
        if (!keyDown)
            return false;
        if (event.keyCode == codes.escape) {
            reel->handleEscape();
            return true;
        }
        if (event.keyCode == codes.space) {
            reel->handleSpace();
            return true;
        }
        return false;
    }
    switch (m_phase) {
    case Phase::uploading:
        return false;
    case Phase::recording:
        if (keyDown && event.keyCode == codes.escape)
            cancelRecording();
        else if (keyDown && event.keyCode == codes.space)
            stopAndReview();
        return false;
    case Phase::idle:
        // Any ordinary key breaks the tap sequence. Right Super held for a shortcut, say with C,
        // clears the press time, so the release that follows is not taken for a tap.
        if (keyDown) {
            m_rightCommandDownAt.reset();
            m_lastRightCommandTapAt.reset();
        } else if (event.type == Type::FlagsChanged && event.keyCode == codes.rightCommand) {
            handleRightCommand(event);
        }
        return false;
    }
    return false;
}

// Finds a double tap from the times of press and release. With the default limits, a press at 1000
// ms released at 1100 is a tap of 0.1 s; a second release at 1400, after a press at 1300, comes
// 0.3 s after the first, under 0.4, and starts the recording.
void QuickFloop::handleRightCommand(const KeyboardHook::Event &event)
{
    const qint64 now = event.timeMs;
    if (event.flags & KeyboardHook::RightCommand) {
        m_rightCommandDownAt = now;
        return;
    }
    // A release without a remembered press belongs to a shortcut or to a press made before this
    // phase; it is ignored.
    if (!m_rightCommandDownAt)
        return;
    const qint64 pressedAt = *m_rightCommandDownAt;
    m_rightCommandDownAt.reset();
    // A press of exactly 0.3 s is already too long. It also discards an earlier tap, so tap, hold,
    // tap does not count as a double.
    if (double(now - pressedAt) / 1000.0 >= m_timing.tapMaxDuration) {
        m_lastRightCommandTapAt.reset();
        return;
    }
    // A tap that comes too late is not lost: it becomes the first tap of a possible new pair.
    if (!m_lastRightCommandTapAt || double(now - *m_lastRightCommandTapAt) / 1000.0 >= m_timing.doubleTapThreshold) {
        m_lastRightCommandTapAt = now;
        return;
    }
    // Cleared before starting, so a third quick tap cannot pair with the second.
    m_lastRightCommandTapAt.reset();
    if (!reelBusy()) {
        log(QStringLiteral("Double Right-Command — starting Quick Floop"));
        startRecording();
    }
}

// ---- Recording ----

void QuickFloop::startRecording()
{
    if (m_phase != Phase::idle)
        return;
    if (!m_audio->hasDefaultCaptureDevice()) {
        log(QStringLiteral("No microphone available"));
        // The alert is opened from the event loop, after the key event that led here has returned.
        QTimer::singleShot(0, this, [this] {
            // One alert however often the user presses: the open one comes forward.
            if (m_noMicrophoneAlert && m_noMicrophoneAlert->isVisible()) {
                AlertWindow::bringForward(m_noMicrophoneAlert);
                return;
            }
            auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("No Microphone"),
                                        QStringLiteral("No Microphone"), QMessageBox::Ok);
            box->setObjectName(QStringLiteral("noMicrophoneAlert"));
            // The program's dark card and an outlined button, not a light native dialog.
            const auto css = [](const QColor &c, double alpha = 1.0) {
                return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
            };
            box->setStyleSheet(
                QStringLiteral("QMessageBox { background: %1; } QLabel { color: %2; }"
                               " QPushButton { color: %2; background: %3; border: 1px solid %4; border-radius: 8px;"
                               " padding: 5px 18px; min-width: 60px; }"
                               " QPushButton:hover { background: %4; }")
                    .arg(css(Theme::bg()), css(Theme::paper()), css(Theme::paper(), 0.08), css(Theme::paper(), 0.25)));
            box->setInformativeText(QStringLiteral("Connect a microphone to use Quick Floop."));
            m_noMicrophoneAlert = box;
            AlertWindow::show(box);
        });
        return;
    }
    if (closePopover)
        closePopover();
    // From here on each early return has to call resumeMonitor(), or the monitor recorder stays
    // suspended.
    if (audioRecorder)
        audioRecorder->suspendForSpeech();

    std::shared_ptr<AudioInputEngine> engine = m_audio->makeEngine();
    // Without an engine the format stays at its default value, and the one check below covers both
    // cases.
    const AudioTapFormat format = engine ? engine->inputFormat() : AudioTapFormat{};
    if (!format.usable()) {
        log(QStringLiteral("Invalid audio format — no mic connected"));
        resumeMonitor();
        return;
    }

    m_outputURL = Paths::privateTemp() + QStringLiteral("/quickfloop_") + unixSeconds() + QStringLiteral(".wav");
    QString error;
    std::shared_ptr<WavFileWriter> file = WavFileWriter::create(*m_outputURL, int(format.sampleRate), &error);
    if (!file) {
        log(QStringLiteral("Failed to create audio file: ") + error);
        resumeMonitor();
        return;
    }
    m_audioFile = file;
    // The tap holds the file weakly, so stopEngine() can let go of it while a block is still on
    // its way; that block then finds no file and is dropped.
    std::weak_ptr<WavFileWriter> weakFile = file;
    engine->installTap(tapBufferSize, format, [weakFile](const AudioPcmBuffer &buffer, qint64) {
        if (auto f = weakFile.lock())
            f->write(buffer); // a block that cannot be written is dropped
    });
    // The engine is not yet in m_audioEngine, so stopEngine() would miss it. Tap and file are
    // undone by hand here.
    if (const auto startError = engine->start()) {
        log(QStringLiteral("Failed to start audio engine: ") + *startError);
        engine->removeTap();
        m_audioFile->close();
        m_audioFile.reset();
        resumeMonitor();
        return;
    }

    // Stored only once the engine runs. The clock is started before the phase changes, because
    // recordingTick() measures from it.
    m_audioEngine = engine;
    m_recordingStartedAt.emplace();
    m_recordingStartedAt->start();
    setPhase(Phase::recording);
    setShowCountdown(false);
    setSecondsRemaining(int(m_timing.maxRecordingDuration));
    startRecordingTimer();

    // The panel's buttons may be pressed after this object has gone, so both callbacks check the
    // guarded pointer.
    QPointer<QuickFloop> self(this);
    m_hud->show(
        [self] {
            if (self)
                self->stopAndReview();
        },
        [self] {
            if (self)
                self->cancelRecording();
        });
    log(QStringLiteral("Recording started (max 10min)"));
}

void QuickFloop::startRecordingTimer()
{
    delete m_recordingTimer.data();
    auto *timer = new QTimer(this);
    timer->setInterval(m_timing.recordingTickMs);
    connect(timer, &QTimer::timeout, this, &QuickFloop::recordingTick);
    m_recordingTimer = timer;
    timer->start();
}

void QuickFloop::recordingTick()
{
    // A tick left over after the phase has moved on removes its own timer.
    if (m_phase != Phase::recording) {
        delete m_recordingTimer.data();
        return;
    }
    if (!m_recordingStartedAt)
        return;
    // Taken from the elapsed time and not by counting ticks, so late ticks do not lengthen the
    // limit. With the defaults, 570.5 s elapsed leaves 29.5: the display shows 29 and the
    // countdown begins.
    const double remaining = m_timing.maxRecordingDuration - double(m_recordingStartedAt->elapsed()) / 1000.0;
    setSecondsRemaining(std::max(0, int(remaining)));
    // The flag makes the countdown start, and its log line appear, once per recording.
    if (remaining <= m_timing.countdownWarning && !m_showCountdown) {
        setShowCountdown(true);
        log(QString::number(int(remaining)) + QStringLiteral("s remaining — countdown started"));
    }
    if (remaining <= 0) {
        delete m_recordingTimer.data();
        log(QStringLiteral("10-minute limit reached — auto-stopping"));
        stopAndReview();
    }
}

// Ends the capture before it closes the file, so no new blocks are sent to a closed writer. Does
// nothing when called again, since both pointers are reset.
void QuickFloop::stopEngine()
{
    if (m_audioEngine) {
        m_audioEngine->stop();
        m_audioEngine->removeTap();
        m_audioEngine.reset();
    }
    if (m_audioFile) {
        m_audioFile->close();
        m_audioFile.reset();
    }
}

void QuickFloop::resumeMonitor()
{
    // The flag is cleared before the restart, so a second call does not start the monitor recorder
    // again.
    if (audioRecorder && audioRecorder->wasRecordingBeforeSpeech) {
        audioRecorder->wasRecordingBeforeSpeech = false;
        audioRecorder->startRecording();
    }
}

void QuickFloop::stopAndReview()
{
    // The Space key, the panel's button and the time limit all lead here; the phase check lets
    // just the first of them through.
    if (m_phase != Phase::recording)
        return;
    delete m_recordingTimer.data();
    setShowCountdown(false);
    // Must come before the copy below, which needs the closed WAV.
    stopEngine();
    const double duration = m_recordingStartedAt ? double(m_recordingStartedAt->elapsed()) / 1000.0 : 0.0;

    if (!m_outputURL) {
        m_hud->hide();
        setPhase(Phase::idle);
        resumeMonitor();
        return;
    }

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // Folder and file share this name, and the transcript and subtitles are written beside the WAV
    // later.
    const QString base = QStringLiteral("nimbo-") + stamp;
    const QString folder = Paths::recordings() + QStringLiteral("/nimbo/") + base;
    QDir().mkpath(folder);
    const QString copy = folder + QLatin1Char('/') + base + QStringLiteral(".wav");
    // Through a hidden ".part" file, which the start-up settling knows, so a
    // kill leaves no stray temporary behind.
    AtomicFile::copyNew(*m_outputURL, {copy});
    log(QStringLiteral("Audio saved to ") + copy);

    // Gets copies of the paths and a static function, so the job does not depend on this object's
    // life. It reads the library copy, not the temporary WAV.
    AvBackground::pool()->start([copy, folder] { transcribeAudio(copy, folder); });

    log(QStringLiteral("Recording stopped (") + QString::asprintf("%.1f", duration)
        + QStringLiteral("s) — posting as unlisted"));
    if (uploader) {
        // performUpload() returns at once in any other phase, so the phase is set first. The
        // uploading phase also keeps a new recording from starting.
        setPhase(Phase::uploading);
        performUpload(QStringLiteral("unlisted"), std::nullopt);
    } else {
        log(QStringLiteral("No uploader — cannot post"));
        m_hud->hide();
        setPhase(Phase::idle);
        resumeMonitor();
    }
}

void QuickFloop::cancelRecording()
{
    if (m_phase != Phase::recording)
        return;
    delete m_recordingTimer.data();
    setShowCountdown(false);
    // The writer is closed before its file is removed. The library copy is made only by
    // stopAndReview(), so a cancelled recording leaves none there.
    stopEngine();
    if (m_outputURL) {
        QFile::remove(*m_outputURL);
        m_outputURL.reset();
    }
    m_hud->hide();
    setPhase(Phase::idle);
    resumeMonitor();
    log(QStringLiteral("Recording cancelled"));
}

// Runs on a background thread. Without a recognizer or a result it just logs and returns; the
// filed audio and the post do not depend on it.
void QuickFloop::transcribeAudio(const QString &audioPath, const QString &folder)
{
    const SpeechRecognizer recognizer;
    if (!recognizer.isAvailable()) {
        log(QStringLiteral("Speech recognizer not available"));
        return;
    }
    QString error;
    const auto result = recognizer.recognizeFile(audioPath, &error);
    if (!result) {
        log(QStringLiteral("Transcription error: ") + error);
        return;
    }
    AtomicFile::write(folder + QStringLiteral("/transcript.txt"), result->transcript.toUtf8());
    AtomicFile::write(folder + QStringLiteral("/subtitles.srt"), subtitles(result->segments).toUtf8());
    log(QStringLiteral("Transcription saved: ") + Text::graphemePrefix(result->transcript, 80) + QStringLiteral("..."));
}

QString QuickFloop::formatSRT(double seconds)
{
    // The negated comparison also catches NaN, which fails every comparison. Negative and infinite
    // times become zero as well.
    if (!(seconds >= 0) || !std::isfinite(seconds))
        seconds = 0;
    const qint64 whole = qint64(seconds);
    // Milliseconds are cut, not rounded, so they never reach 1000. For 3661.25, whole is 3661 and
    // ms is 250, which gives "01:01:01,250".
    const int ms = int((seconds - std::floor(seconds)) * 1000);
    return QString::asprintf("%02lld:%02lld:%02lld,%03d", whole / 3600, (whole % 3600) / 60, whole % 60, ms);
}

// Writes numbered blocks, counted from 1, each closed by a blank line. A segment at 1.5 s lasting
// 2 s gets "00:00:01,500 --> 00:00:03,500". An empty list gives an empty string.
QString QuickFloop::subtitles(const QList<SpeechRecognizer::Segment> &segments)
{
    QString out;
    int number = 1;
    for (const auto &s : segments) {
        out += QString::number(number++) + QLatin1Char('\n') + formatSRT(s.timestamp) + QStringLiteral(" --> ")
               + formatSRT(s.timestamp + s.duration) + QLatin1Char('\n') + s.text + QStringLiteral("\n\n");
    }
    return out;
}

// ---- Posting ----

QByteArray QuickFloop::defaultThumbnailJPEG()
{
    // The result is an empty array if the picture cannot be made or encoded; handOver() turns that
    // into no thumbnail. Without the fish image the picture is plain black.
    QImage image(FloopUploader::videoWidth, FloopUploader::videoHeight, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    image.fill(QColor(0, 0, 0));
    const QImage fish = FloopfishImage::load();
    if (!fish.isNull()) {
        QPainter p(&image);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(kFishRect, fish);
    }
    return encodeJpeg(image).value_or(QByteArray());
}

QImage QuickFloop::makeDefaultPixelBuffer()
{
    // The same picture as defaultThumbnailJPEG(), but as a raw frame for the video.
    QImage frame = blackFrame();
    const QImage fish = FloopfishImage::load();
    if (!frame.isNull() && !fish.isNull()) {
        QPainter p(&frame);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(kFishRect, fish);
    }
    return frame;
}

QImage QuickFloop::makeCoverFitPixelBuffer(const QImage &image)
{
    QImage frame = blackFrame();
    if (frame.isNull() || image.isNull() || image.width() <= 0 || image.height() <= 0)
        return frame;
    // The larger ratio makes the picture cover the frame, and the overhang is cut evenly. A
    // 4000x3000 image has ratios 0.27 and 0.64; at 0.64 it becomes 2560x1920 and is drawn from x =
    // -740.
    const double scale = std::max(double(frame.width()) / image.width(), double(frame.height()) / image.height());
    const double w = image.width() * scale;
    const double h = image.height() * scale;
    QPainter p(&frame);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF((frame.width() - w) / 2, (frame.height() - h) / 2, w, h), image);
    return frame;
}

void QuickFloop::performUpload(const QString &privacy, const std::optional<QByteArray> &photoData)
{
    if (m_phase != Phase::uploading || !m_outputURL)
        return;
    // Calling an empty std::function would throw, so an unset one counts as an empty string.
    const QString token = floopToken ? floopToken() : QString();
    const QString username = floopUsername ? floopUsername() : QString();
    // Nothing is posted without a token, but the recording has already been filed in the library.
    if (!uploader || token.isEmpty()) {
        log(QStringLiteral("No token or uploader — cannot post"));
        m_hud->hide();
        setPhase(Phase::idle);
        resumeMonitor();
        return;
    }
    setPhase(Phase::uploading);
    m_hud->showUploading(uploader);
    log(QStringLiteral("Posting floop — privacy=") + privacy + QStringLiteral(", photo=")
        + (photoData ? QStringLiteral("true") : QStringLiteral("false")));

    // Only copies go to the background: the camera's photo is taken here, where
    // the camera holder changes it.
    const QImage cameraPhoto = cameraManager ? cameraManager->capturedImage() : QImage();
    const QString wavPath = *m_outputURL;
    const QPointer<FloopUploader> poster = uploader;
    // The job captures values only and never touches this object; its pictures come from static
    // methods and free functions.
    QtConcurrent::run(AvBackground::pool(), [photoData, cameraPhoto, wavPath]() {
        // The media libraries load while the thumbnail and the still are made.
        FloopUploader::prepareVideoAssembly();
        Assembly a;
        const QString staging = Paths::privateTemp() + QStringLiteral("/quickfloop-") + unixSeconds();
        QDir().mkpath(staging);
        a.videoPath = staging + QStringLiteral("/video.mp4");

        // The thumbnail is taken from the first source that yields one: the given photo, the
        // camera's photo, then the default picture. A failed JPEG encoding also ends at the
        // default.
        if (photoData)
            a.thumbnail = photoData;
        else if (!cameraPhoto.isNull())
            a.thumbnail = encodeJpeg(CameraManager::cropTo9by16(cameraPhoto));
        if (!a.thumbnail)
            a.thumbnail = defaultThumbnailJPEG();

        // The video's still follows the same order, but a photo that does not decode falls through
        // to the camera's photo.
        QImage frame;
        if (photoData) {
            const QImage decoded = QImage::fromData(*photoData);
            if (!decoded.isNull())
                frame = makeCoverFitPixelBuffer(decoded);
        }
        if (frame.isNull() && !cameraPhoto.isNull())
            frame = cameraFrame(cameraPhoto);
        if (frame.isNull())
            frame = makeDefaultPixelBuffer();

        const bool muxed = FloopUploader::muxToVideo(wavPath, a.videoPath, frame, &a.uploaderLines);
        if (!muxed) {
            log(QStringLiteral("Mux failed — trying raw audio upload"));
            // QFile::copy does not overwrite, so a half-written video has to go before the WAV can
            // take its path.
            QFile::remove(a.videoPath);
            QFile::copy(wavPath, a.videoPath);
        }
        // The continuation runs on this object's thread, where the panel, the phase and the
        // uploader's log may be used.
        return a;
    }).then(this, [this, poster, token, username, privacy](const Assembly &a) {
        if (poster) {
            for (const QString &line : a.uploaderLines)
                poster->appendLog(line);
        }
        handOver(poster, a.videoPath, a.thumbnail, token, username, privacy);
    });
}

// The arguments are taken by value because a retry carries them through the timer. If the uploader
// has gone, the floop ends here without a post.
void QuickFloop::handOver(QPointer<FloopUploader> poster, QString videoPath, std::optional<QByteArray> thumbnail,
                          QString token, QString username, QString privacy)
{
    if (!poster) {
        m_hud->hide();
        finishUpload();
        return;
    }
    // The uploader runs one post at a time and ignores a second one: wait for a
    // post of another feature to end rather than lose this one or take its link.
    if (poster->isUploading()) {
        // The phase stays at uploading during the wait, so no second floop can queue up behind
        // this one.
        QTimer::singleShot(m_timing.uploadWatchMs, this, [=, this] {
            handOver(poster, videoPath, thumbnail, token, username, privacy);
        });
        return;
    }
    // An empty thumbnail would be sent as is; none lets the uploader draw its own.
    poster->setPhotoThumbnailData(thumbnail && !thumbnail->isEmpty() ? thumbnail : std::nullopt);
    startUploadWatch(poster->postFloop(videoPath, token, username, privacy));
}

// Polls the uploader until the post with this id has ended, then shows its link or hides the
// panel. An uploader that disappears meanwhile counts as a post without a link.
void QuickFloop::startUploadWatch(quint64 postId)
{
    delete m_uploadWatch.data();
    auto *timer = new QTimer(this);
    timer->setInterval(m_timing.uploadWatchMs);
    const QPointer<FloopUploader> poster = uploader;
    connect(timer, &QTimer::timeout, this, [this, poster, postId] {
        // Only this floop's own post counts, never another's link.
        if (poster && poster->isPostRunning(postId))
            return;
        if (const std::optional<QString> link = poster ? poster->floopURLOfPost(postId) : std::nullopt) {
            // The panel is left open here to show the link; finishUpload() changes the phase but
            // does not hide it.
            m_hud->showPosted(*link);
            finishUpload();
            return;
        }
        // The post ended without a link, before or after its first step.
        m_hud->hide();
        finishUpload();
    });
    m_uploadWatch = timer;
    timer->start();
}

// The common end of a post, with or without a link. Deleting the watch does nothing when none was
// started, as when handOver() finds no uploader.
void QuickFloop::finishUpload()
{
    setPhase(Phase::idle);
    resumeMonitor();
    delete m_uploadWatch.data();
}

// ---- Published state ----

void QuickFloop::setPhase(Phase phase)
{
    // An unchanged value sends no signal. The member is set before changed() goes out, so a
    // listener that reads phase() gets the new one; the two setters below work alike.
    if (m_phase == phase)
        return;
    m_phase = phase;
    emit changed();
}

void QuickFloop::setSecondsRemaining(int seconds)
{
    if (m_secondsRemaining == seconds)
        return;
    m_secondsRemaining = seconds;
    emit changed();
}

void QuickFloop::setShowCountdown(bool show)
{
    if (m_showCountdown == show)
        return;
    m_showCountdown = show;
    emit changed();
}
