#include "SfuRoomWindow.h"

#include "RecordingOutcomeText.h"

#include "AudioRecorder.h"
#include "CallOverlayStyle.h"
#include "CameraManager.h"
#include "DraggablePanel.h"
#include "PageLoadingLayer.h"
#include "PageStoppedLayer.h"
#include "SfuRoomManager.h"
#include "WebViewModule.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QScreen>
#include <QStackedLayout>
#include <QUrl>

SfuRoomWindow::SfuRoomWindow(QObject *parent)
    : QObject(parent)
{
}

SfuRoomWindow::~SfuRoomWindow()
{
    disconnect(m_closeObserver);
    delete m_panel;
}

bool SfuRoomWindow::isOpen() const
{
    return m_panel && (m_panel->isVisible() || m_panel->isPresenting());
}

void SfuRoomWindow::close()
{
    if (m_panel)
        m_panel->close();
}

void SfuRoomWindow::open(SfuRoomMode mode, SfuRoomManager *roomManager, AudioRecorder *recorder,
                         CameraManager *cameraManager, const QString &hostName, const QString &hostFullName,
                         const QString &hostAvatar, const std::optional<QString> &joinRoomID)
{
    // A panel whose page has stopped holds no room any more: a new link opens
    // its room in a fresh panel. The old one closes as the user would close it.
    if (isOpen() && roomManager) {
        const auto *layer = m_panel->findChild<PageStoppedLayer *>();
        if (layer && layer->pageHasStopped()) {
            QPointer<DraggablePanel> stopped = m_panel;
            stopped->close();
            if (stopped)
                stopped->hide();
        }
    }
    if (bringToFrontIfOpen() || !roomManager)
        return;
    // A closed panel, out of sight, still saving its recording: the room
    // model is about to take a new room, so that recording is finished now,
    // its film without the sound still to come.
    if (m_panel && m_panel->isHoldingClose())
        m_panel->closeNow();
    m_roomManager = roomManager;
    handOver(recorder, cameraManager);

    // The room's note is the new room's from here on.
    m_savedWatch.stop();
    roomManager->hostUsername = hostName;
    roomManager->hostAvatarURL = hostAvatar;
    roomManager->createRoom(mode, joinRoomID);
    roomManager->onPostRequested = postRequestForwarder();
    roomManager->onOpenURLRequested = [](const QString &url) { openExternalURL(url); };

    const QString roomID = roomManager->roomID().value_or(QString());
    auto *pageHost = new QWidget;
    pageHost->setObjectName(QStringLiteral("roomPageHost"));
    auto *pageRow = new QHBoxLayout(pageHost);
    pageRow->setContentsMargins(0, 0, 0, 0);
    auto *loading = new PageLoadingLayer(QStringLiteral("roomPageLoading"), QStringLiteral("Loading room\u2026"));
    DraggablePanel *panel = showPanel(pageHost, loading);
    roomManager->setRoomPanel(panel);
    // Where the page was, should its renderer end: with what became of the
    // recording it held.
    auto *stopped = new PageStoppedLayer(QStringLiteral("roomPageStopped"), QStringLiteral("The room page stopped"),
                                         QStringLiteral("Load it again to go back to the room, or close the panel."),
                                         panel);
    if (auto *stack = qobject_cast<QStackedLayout *>(panel->layout()))
        stack->addWidget(stopped);
    stopped->hide();
    connect(stopped, &PageStoppedLayer::closeRequested, panel, &QWidget::close, Qt::QueuedConnection);
    const auto showNote = [stopped, model = QPointer<SfuRoomManager>(roomManager)] {
        const RecordingOutcome gone = model ? model->pageGoneOutcome() : RecordingOutcome();
        stopped->setNote(RecordingOutcomeText::roomNote(gone),
                         gone.severity() == RecordingOutcome::Severity::failure ? CallOverlayStyle::red()
                                                                                : CallOverlayStyle::white(0.7));
    };
    connect(roomManager, &SfuRoomManager::changed, stopped, showNote);
    showNote();
    QPointer<PageStoppedLayer> stoppedLayer(stopped);

    // The room page comes once the panel is on screen: the web engine loads
    // with the first page, which takes seconds on a busy machine.
    QPointer<SfuRoomWindow> presenter(this);
    QPointer<DraggablePanel> shown(panel);
    QPointer<QWidget> host(pageHost);
    QPointer<SfuRoomManager> model(roomManager);
    loading->startPage([presenter, shown, host, model, roomID, mode, hostName, hostFullName, hostAvatar,
                        stoppedLayer]() -> QWidget * {
        if (!presenter || !shown || !host || !model || presenter->m_panel != shown)
            return nullptr;
        // Without the web engine the page stays empty.
        WebViewModule *views = WebViewModule::views();
        if (!shown || !host || !model)
            return nullptr;
        QWidget *page = views ? views->createSfuRoomWebView(roomID, mode, hostName, hostFullName, hostAvatar, model,
                                                            host)
                              : new QWidget(host);
        page->setObjectName(QStringLiteral("roomWebView"));
        if (stoppedLayer)
            stoppedLayer->watch(page);
        host->layout()->addWidget(page);
        page->show();
        host->layout()->activate();
        return page;
    }, pageStartFallbackMs);
}

bool SfuRoomWindow::bringToFrontIfOpen()
{
    if (!isOpen())
        return false;
    m_panel->raise();
    m_panel->activateWindow();
    return true;
}

void SfuRoomWindow::handOver(AudioRecorder *recorder, CameraManager *cameraManager)
{
    m_audioRecorder = recorder;
    m_cameraManager = cameraManager;
    if (recorder)
        recorder->suspendForSpeech();
    if (cameraManager)
        cameraManager->stop();
}

std::function<void(const QString &)> SfuRoomWindow::postRequestForwarder()
{
    QPointer<SfuRoomWindow> self(this);
    return [self](const QString &privacy) {
        if (self && self->postCallback)
            self->postCallback(privacy);
    };
}

bool SfuRoomWindow::openExternalURL(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return false;
    return QDesktopServices::openUrl(url);
}

DraggablePanel *SfuRoomWindow::showPanel(QWidget *content, QWidget *overContent)
{
    if (m_panel) {
        disconnect(m_closeObserver);
        m_panel->deleteLater();
        m_panel = nullptr;
    }
    auto *panel = new DraggablePanel(QRect(0, 0, panelWidth, panelHeight));
    panel->setObjectName(QStringLiteral("roomPanel"));
    panel->setMinimumSize(360, 560);
    panel->setMaximumSize(1200, 1400);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor(7, 7, 7));
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);

    // Bottom to top: the page, then what shows over it while it loads.
    auto *stack = new QStackedLayout(panel);
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);
    if (content)
        stack->addWidget(content);
    if (overContent) {
        stack->addWidget(overContent);
        stack->setCurrentWidget(overContent);
    }

    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        QRect frame(QPoint(), panel->size());
        frame.moveCenter(area.center());
        panel->move(frame.topLeft());
    }
    m_closeObserver = connect(panel, &DraggablePanel::windowWillClose, this, &SfuRoomWindow::windowWillClose);
    connect(panel, &QObject::destroyed, [] { WebViewModule::pageClosed(); });
    QPointer<SfuRoomWindow> self(this);
    panel->holdClose = [self, panel] { return self && self->finishRecordingBeforeClose(panel); };
    panel->prepareForWebPage();
    panel->present();
    m_panel = panel;
    return panel;
}

bool SfuRoomWindow::finishRecordingBeforeClose(DraggablePanel *panel)
{
    SfuRoomManager *room = m_roomManager;
    const auto filming = [](SfuRoomManager *r) { return r->callRecorder() && r->callRecorder()->isRecording(); };
    if (!room || panel != m_panel || (!room->isRecording() && !room->isRecordingPending() && !filming(room)))
        return false;
    // The user has left the room: the page's camera and microphone stop now
    // (a page too stuck to answer is ended), the microphone monitor has the
    // microphone back, and the panel goes out of sight while the recording is
    // saved. They stop before the recording does: the page answers the one
    // before it starts on the other, which can keep it busy for seconds.
    QWidget *view = panel->findChild<QWidget *>(QStringLiteral("roomWebView"));
    if (view && view->metaObject()->indexOfMethod("stopLocalMedia()") >= 0)
        QMetaObject::invokeMethod(view, "stopLocalMedia");
    if (room->isRecording())
        room->stopRecording();
    giveMicrophoneBack();
    panel->hide();
    tellWhenSaved(room);
    QPointer<SfuRoomManager> model(room);
    panel->closeWhen([model, filming] { return !model || (!model->isRecordingPending() && !filming(model)); },
                     closeWaitMs + int(room->recordingElapsedSeconds()) * closeWaitPerRecordedSecondMs);
    return true;
}

QString SfuRoomWindow::closedRecordingNotice(const QString &note)
{
    return QStringLiteral("The room recording, saved after its panel closed: ") + note;
}

void SfuRoomWindow::tellWhenSaved(SfuRoomManager *room)
{
    m_savedWatch.watch(
        room, &SfuRoomManager::changed, this,
        {[room] {
             return room->isRecording() || room->isRecordingPending()
                 || (room->callRecorder() && room->callRecorder()->isRecording());
         },
         [room] { return room->postOutcome(); }, [room] { return room->postStatus(); }},
        [this](const QString &note) { emit recordingNotice(closedRecordingNotice(note)); });
}

void SfuRoomWindow::windowWillClose(DraggablePanel *closing)
{
    if (!closing || closing != m_panel)
        return;
    if (m_roomManager
        && (m_roomManager->state() == SfuRoomState::waiting || m_roomManager->state() == SfuRoomState::live))
        m_roomManager->endRoom();
    // The page goes with the panel, so its audio can no longer arrive: a film
    // still running (the page never handed its recording over in time) is
    // finished without it instead of being left open, which would lose it and
    // keep every later room from filming.
    if (m_roomManager && m_roomManager->callRecorder() && m_roomManager->callRecorder()->isRecording())
        m_roomManager->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject());
    // The model lets go of the panel now, not when the deferred delete runs:
    // nothing may start filming a closed panel in between.
    if (m_roomManager && m_roomManager->roomPanel() == closing)
        m_roomManager->setRoomPanel(nullptr);
    m_panel = nullptr;
    closing->deleteLater();
    giveMicrophoneBack();
    disconnect(m_closeObserver);
}

void SfuRoomWindow::giveMicrophoneBack()
{
    if (m_audioRecorder && m_audioRecorder->wasRecordingBeforeSpeech) {
        m_audioRecorder->wasRecordingBeforeSpeech = false;
        m_audioRecorder->startRecording();
    }
}
