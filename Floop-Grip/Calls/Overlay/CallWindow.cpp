#include "CallWindow.h"

#include "AudioRecorder.h"
#include "CallManager.h"
#include "CallOverlayStyle.h"
#include "CallWindowOverlay.h"
#include "CameraManager.h"
#include "ChatManager.h"
#include "DraggablePanel.h"
#include "PageLoadingLayer.h"
#include "PageStoppedLayer.h"
#include "WebViewModule.h"

#include <QHBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <utility>

CallWindow::CallWindow(QObject *parent)
    : QObject(parent)
{
}

CallWindow::~CallWindow()
{
    disconnect(m_closeObserver);
    delete m_panel;
    delete m_leaving;
}

void CallWindow::open(CallManager *callManager, AudioRecorder *recorder, CameraManager *cameraManager,
                      const std::optional<QString> &joinCallID)
{
    if (m_panel && (m_panel->isVisible() || m_panel->isPresenting())) {
        if (!pageHasStopped(m_panel)) {
            m_panel->raise();
            m_panel->activateWindow();
            return;
        }
        // A panel whose page has stopped holds no call any more: a new link
        // opens its call in a panel of its own. The old one closes as the
        // user would close it; held (its film still being saved), it finishes
        // out of sight.
        QPointer<DraggablePanel> stopped = m_panel;
        stopped->close();
        if (stopped && stopped == m_panel)
            stopped->hide();
    }
    // A hidden panel counts as none: a fresh one replaces it. One that still
    // keeps its page for a sound to come is left to finish its close.
    if (m_panel && m_panel->isHoldingClose()) {
        delete m_leaving; // there is only room for one such page
        m_leaving = m_panel;
        m_panel = nullptr;
    } else if (m_panel) {
        disconnect(m_closeObserver);
        m_panel->deleteLater();
        m_panel = nullptr;
    }

    m_callManager = callManager;
    m_audioRecorder = recorder;
    m_cameraManager = cameraManager;

    if (recorder)
        recorder->suspendForSpeech();
    if (cameraManager)
        cameraManager->stop();

    // The status is the new call's from here on.
    m_savedWatch.stop();
    if (joinCallID)
        callManager->joinCall(*joinCallID);
    else
        callManager->createCall();

    const auto callID = callManager->callID();
    if (!callID)
        return;

    auto *panel = new DraggablePanel(QRect(0, 0, panelWidth, panelHeight));
    panel->setObjectName(QStringLiteral("callPanel"));
    panel->setMinimumSize(minimumPanelWidth, minimumPanelHeight);
    panel->setMaximumSize(800, 1200);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.04f, 0.12f, 0.22f, 1.0f));
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);

    // Bottom to top: the call page, its loading state, then the call overlay.
    auto *stack = new QStackedLayout(panel);
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(0, 0, 0, 0);
    // The page sits beside a reserve as wide as the overlay's invite column, so
    // the column narrows the page rather than covering it (its End button stays free).
    auto *pageHost = new QWidget(panel);
    pageHost->setObjectName(QStringLiteral("callPageHost"));
    auto *pageRow = new QHBoxLayout(pageHost);
    pageRow->setContentsMargins(0, 0, 0, 0);
    pageRow->setSpacing(0);
    auto *reserve = new QWidget(pageHost);
    reserve->setObjectName(QStringLiteral("callPageReserve"));
    reserve->setFixedWidth(0);
    pageRow->addWidget(reserve);
    stack->addWidget(pageHost);
    // The call page comes once the panel is on screen: the web engine loads
    // with the first page, and loading it and starting the page take seconds
    // on a busy machine, which the panel spends showing that it loads.
    QPointer<CallWindow> presenter(this);
    QPointer<DraggablePanel> shown(panel);
    QPointer<QWidget> host(pageHost);
    QPointer<CallManager> model(callManager);
    const QString id = *callID;
    // Where the page was, should its renderer end.
    auto *stopped = new PageStoppedLayer(QStringLiteral("callPageStopped"), QStringLiteral("The call page stopped"),
                                         QStringLiteral("Load it again to go back to the call, or close the panel."),
                                         panel);
    stack->addWidget(stopped);
    stopped->hide();
    connect(stopped, &PageStoppedLayer::closeRequested, panel, &QWidget::close, Qt::QueuedConnection);
    QPointer<PageStoppedLayer> stoppedLayer(stopped);
    auto *loading = new PageLoadingLayer(QStringLiteral("callPageLoading"), QStringLiteral("Loading call\u2026"), panel);
    loading->startPage([presenter, shown, host, model, id, stoppedLayer]() -> QWidget * {
        if (!presenter || !shown || !host || !model || presenter->m_panel != shown)
            return nullptr;
        // Without the web engine the page stays empty.
        WebViewModule *views = WebViewModule::views();
        if (!shown || !host || !model)
            return nullptr;
        QWidget *webView = views ? views->createCallWebView(id, model, host) : new QWidget(host);
        webView->setObjectName(QStringLiteral("callWebView"));
        if (stoppedLayer)
            stoppedLayer->watch(webView);
        static_cast<QHBoxLayout *>(host->layout())->insertWidget(0, webView, 1);
        webView->show();
        host->layout()->activate();
        return webView;
    }, pageStartFallbackMs);
    auto *overlay = new CallWindowOverlay(callManager, chatManager, onPostFloop(), onPostRecent(), onInviteContact(),
                                          panel);
    // The invite column takes its width from the call area. A panel too narrow
    // for the column beside the call area's controls widens for it, and gives
    // the width back when the column closes (unless the user resized it since).
    connect(overlay, &CallWindowOverlay::sidebarColumnWidthChanged, panel,
            [panel, reserve, stopped, widened = std::optional<QPair<int, int>>()](int width) mutable {
                reserve->setFixedWidth(width);
                // The stopped page's layer lies under the overlay: its texts and
                // buttons keep to the call area, clear of the column.
                stopped->setContentsMargins(0, 0, width, 0);
                const int least = std::max(minimumPanelWidth, CallWindowOverlay::minimumCallAreaWidth + width);
                const int before = panel->width();
                // A larger minimum widens a narrower panel by itself.
                panel->setMinimumWidth(least);
                if (before < least) {
                    if (!widened)
                        widened = qMakePair(before, 0);
                    if (panel->width() < least)
                        panel->resize(least, panel->height());
                    // The window system may apply a size later: what was asked for counts.
                    widened->second = least;
                } else if (width == 0 && widened) {
                    if (panel->width() == widened->second)
                        panel->resize(widened->first, panel->height());
                    widened.reset();
                }
            });
    stopped->keepUnder(overlay);
    // Both lie over the whole panel: the overlay's region is the layer's too.
    connect(overlay, &CallWindowOverlay::drawnRegionChanged, stopped, &PageStoppedLayer::keepClearOf);
    stack->addWidget(loading);
    stack->addWidget(overlay);
    // In a stack of all layers the current one lies on top.
    stack->setCurrentWidget(overlay);

    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        QRect frame(QPoint(), panel->size());
        frame.moveCenter(area.center());
        panel->move(frame.topLeft());
    }

    m_closeObserver = connect(panel, &DraggablePanel::windowWillClose, this, &CallWindow::windowWillClose);
    connect(panel, &QObject::destroyed, [] { WebViewModule::pageClosed(); });
    QPointer<CallWindow> self(this);
    panel->holdClose = [self, panel] { return self && self->finishRecordingBeforeClose(panel); };

    panel->prepareForWebPage();
    panel->present();

    m_panel = panel;
    callManager->callPanel = panel;
}

std::function<void(const QString &)> CallWindow::onPostFloop()
{
    QPointer<CallWindow> self(this);
    return [self](const QString &privacy) {
        if (self && self->postCallback)
            self->postCallback(privacy);
    };
}

std::function<void(const RecentRecording &, const QString &)> CallWindow::onPostRecent()
{
    QPointer<CallWindow> self(this);
    return [self](const RecentRecording &recording, const QString &privacy) {
        if (self && self->postRecentCallback)
            self->postRecentCallback(recording, privacy);
    };
}

std::function<void(const FloopContact &)> CallWindow::onInviteContact()
{
    QPointer<CallWindow> self(this);
    return [self](const FloopContact &contact) {
        if (self && self->inviteContactCallback)
            self->inviteContactCallback(contact);
    };
}

void CallWindow::endLiveCall()
{
    if (m_callManager
        && (m_callManager->callState() == CallState::waiting || m_callManager->callState() == CallState::connected))
        m_callManager->endCall();
}

void CallWindow::giveMicrophoneBack()
{
    if (m_audioRecorder && m_audioRecorder->wasRecordingBeforeSpeech) {
        m_audioRecorder->wasRecordingBeforeSpeech = false;
        m_audioRecorder->startRecording();
    }
}

bool CallWindow::finishRecordingBeforeClose(DraggablePanel *panel)
{
    CallManager *call = m_callManager;
    if (!call || panel != m_panel
        || (!call->isRecording() && !call->isFinishingRecording() && !call->awaitsPageSound()))
        return false;
    // The user has left the call: what the page still owes is a recording's
    // sound, not their picture or voice. Its camera and microphone stop now
    // (a page too stuck to answer is ended), the microphone monitor has the
    // microphone back, and the panel goes out of sight, however long the
    // saving and the hand-over take. They stop before the recording does:
    // the page answers the one before it starts on the other, which can
    // keep it busy for seconds, so only a stuck page fails to answer in time.
    stopPageMedia(panel);
    if (call->isRecording())
        call->stopRecording();
    giveMicrophoneBack();
    panel->hide();
    tellWhenSaved(call);
    QPointer<CallManager> model(call);
    QPointer<CallWindow> self(this);
    QPointer<DraggablePanel> held(panel);
    panel->closeWhen(
        [model, self, held, ended = false]() mutable {
            if (!model)
                return true;
            if (model->isFinishingRecording())
                return false;
            if (!model->awaitsPageSound())
                return true;
            // The recording is saved; what is left is its sound, which only
            // the page can hand over: the call ends, the page stays until then.
            if (!std::exchange(ended, true) && self && self->m_panel == held)
                self->endLiveCall();
            return false;
        },
        closeWaitMs + std::max(call->recordingAudioWaitMs(), call->pageSoundWaitMs()));
    return true;
}

QString CallWindow::closedRecordingNotice(const QString &status)
{
    return QStringLiteral("The call recording, saved after its panel closed: ") + status;
}

void CallWindow::tellWhenSaved(CallManager *call)
{
    m_savedWatch.watch(
        call, &CallManager::changed, this,
        {[call] { return call->isRecording() || call->isFinishingRecording() || call->awaitsPageSound(); },
         [call] { return call->recordingOutcome(); }, [call] { return call->recordingStatus(); }},
        [this](const QString &status) { emit recordingNotice(closedRecordingNotice(status)); });
}

void CallWindow::stopPageMedia(DraggablePanel *panel)
{
    QWidget *view = panel ? panel->findChild<QWidget *>(QStringLiteral("callWebView")) : nullptr;
    if (view && view->metaObject()->indexOfMethod("stopLocalMedia()") >= 0)
        QMetaObject::invokeMethod(view, "stopLocalMedia");
}

bool CallWindow::pageHasStopped(DraggablePanel *panel)
{
    const auto *layer = panel ? panel->findChild<PageStoppedLayer *>() : nullptr;
    return layer && layer->pageHasStopped();
}

bool CallWindow::isHoldingClose() const
{
    return (m_panel && m_panel->isHoldingClose()) || (m_leaving && m_leaving->isHoldingClose());
}

void CallWindow::close()
{
    if (m_panel) {
        // Closing delivers windowWillClose while the panel is still stored,
        // which ends the call, drops the panel and hands the microphone back;
        // with a recording running that happens once it is saved.
        m_panel->close();
        if (m_panel && m_panel->isHoldingClose())
            return;
    }
    endLiveCall();
    if (m_panel) {
        m_panel->deleteLater();
        m_panel = nullptr;
    }
    giveMicrophoneBack();
    disconnect(m_closeObserver);
}

void CallWindow::windowWillClose(DraggablePanel *closing)
{
    if (closing && closing == m_leaving) {
        m_leaving = nullptr;
        closing->deleteLater();
        return;
    }
    if (!closing || closing != m_panel)
        return;
    endLiveCall();
    m_panel = nullptr;
    closing->deleteLater();
    giveMicrophoneBack();
    disconnect(m_closeObserver);
}
