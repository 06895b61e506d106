/*
 * Lays the call's controls over the call page and decides which of them show. Requests from the
 * views go to the model functions bound to the call manager, to the callbacks given at
 * construction, or to the overlay's own state. Changes signalled by the managers and changes of
 * that own state end in refresh, which reads the model anew, picks one main view and hands the
 * views their state. Once the layouts have run, updateMask cuts the overlay down to its drawn
 * parts, so that clicks elsewhere reach the page. The contacts column slides beside the call area
 * and reports its width by signal.
 */
#include "CallWindowOverlay.h"

#include "CallManager.h"
#include "CallOverlayFullAVView.h"
#include "CallOverlayModePicker.h"
#include "CallOverlayNormalView.h"
#include "CallOverlayPostRecordingView.h"
#include "CallOverlayProcessingView.h"
#include "ChatManager.h"

#include <QClipboard>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QRegion>
#include <QSignalBlocker>
#include <QTimer>
#include <QVariantAnimation>

// Passes everything on with the default timings; the other constructor takes them from the caller.
CallWindowOverlay::CallWindowOverlay(CallManager *callManager, ChatManager *chatManager,
                                     std::function<void(const QString &)> onPostFloop,
                                     std::function<void(const RecentRecording &, const QString &)> onPostRecent,
                                     std::function<void(const FloopContact &)> onInviteContact, QWidget *parent)
    : CallWindowOverlay(callManager, chatManager, std::move(onPostFloop), std::move(onPostRecent),
                        std::move(onInviteContact), Timing{}, parent)
{
}

CallWindowOverlay::CallWindowOverlay(CallManager *callManager, ChatManager *chatManager,
                                     std::function<void(const QString &)> onPostFloop,
                                     std::function<void(const RecentRecording &, const QString &)> onPostRecent,
                                     std::function<void(const FloopContact &)> onInviteContact,
                                     const Timing &timing, QWidget *parent)
    : QWidget(parent)
    , onPostFloop(std::move(onPostFloop))
    , onPostRecent(std::move(onPostRecent))
    , onInviteContact(std::move(onInviteContact))
    , timing(timing)
    , m_callManager(callManager)
    , m_chatManager(chatManager)
{
    setObjectName(QStringLiteral("callWindowOverlay"));

    if (callManager) {
        // The functions hold a guarded pointer, not the manager itself: once it is destroyed,
        // reads give neutral values (false, an empty text, no recordings) and actions do nothing,
        // so the overlay may outlive the call manager.
        QPointer<CallManager> m(callManager);
        model.isRecording = [m] { return m && m->isRecording(); };
        model.showRecordingPicker = [m] { return m && m->showRecordingPicker(); };
        model.setShowRecordingPicker = [m](bool show) {
            if (m)
                m->setShowRecordingPicker(show);
        };
        model.recordingStatus = [m] { return m ? m->recordingStatus() : QString(); };
        model.recordingOutcome = [m] { return m ? m->recordingOutcome() : RecordingOutcome(); };
        model.hasRecordingData = [m] { return m && m->hasRecording(); };
        model.formattedRecordingDuration = [m] {
            return m ? m->formattedRecordingDuration() : CallManager::formatMinutesSeconds(0);
        };
        model.isPosting = [m] { return m && m->isPosting(); };
        model.postNote = [m] { return m ? m->postNote() : QString(); };
        model.postedFloopURL = [m] { return m ? m->postedFloopURL() : std::nullopt; };
        model.savedRecordingPath = [m] { return m ? m->savedRecordingPath() : std::nullopt; };
        model.recordingMode = [m] { return m ? m->recordingMode() : RecordingMode::fullAV; };
        model.recentRecordings = [m] { return m ? m->recentRecordings() : QList<RecentRecording>(); };
        model.pageStopped = [m] { return m && m->pageStopped(); };
        model.startRecording = [m](RecordingMode mode) {
            if (m)
                m->startRecording(mode);
        };
        model.stopRecording = [m] {
            if (m)
                m->stopRecording();
        };
        connect(callManager, &CallManager::changed, this, &CallWindowOverlay::refresh);
    }
    if (chatManager)
        connect(chatManager, &ChatManager::contactsChanged, this, &CallWindowOverlay::refresh);

    // The order matters: refresh uses the views, the column and the slide without checking them,
    // so build has to create them first.
    build();
    refresh();
}

CallWindowOverlay::~CallWindowOverlay() = default;

CallManager *CallWindowOverlay::callManager() const { return m_callManager; }
ChatManager *CallWindowOverlay::chatManager() const { return m_chatManager; }

void CallWindowOverlay::build()
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_callArea = new QWidget(this);
    m_callArea->setObjectName(QStringLiteral("callArea"));
    // This keeps the call area from being squeezed by the column. CallWindow counts on the same
    // constant when it widens the panel for the column.
    m_callArea->setMinimumWidth(minimumCallAreaWidth);
    auto *layers = new QGridLayout(m_callArea);
    layers->setContentsMargins(0, 0, 0, 0);
    m_normalView = new CallOverlayNormalView(m_callArea);
    m_fullAVView = new CallOverlayFullAVView(m_callArea);
    m_processingView = new CallOverlayProcessingView(m_callArea);
    m_postRecordingView = new CallOverlayPostRecordingView(m_callArea);
    m_picker = new CallOverlayModePicker(m_callArea);
    // Same cell: later widgets lie on top.
    for (QWidget *layer : {static_cast<QWidget *>(m_normalView), static_cast<QWidget *>(m_fullAVView),
                           static_cast<QWidget *>(m_processingView), static_cast<QWidget *>(m_postRecordingView),
                           static_cast<QWidget *>(m_picker)})
        layers->addWidget(layer, 0, 0);
    connectViews();
    // With the stretch on the call area alone, it takes whatever width the column leaves and the
    // column keeps exactly the width it is given.
    row->addWidget(m_callArea, 1);

    m_sidebarColumn = new QWidget(this);
    m_sidebarColumn->setObjectName(QStringLiteral("sidebarColumn"));
    m_sidebarColumn->setFixedWidth(sidebarWidth);
    m_sidebarColumn->hide();
    row->addWidget(m_sidebarColumn);
    if (m_chatManager) {
        // The sidebar keeps its width and is cut by its column while it slides.
        m_sidebar = new CallOverlayContactsSidebar(m_chatManager, m_sidebarColumn);
        connect(m_sidebar, &CallOverlayContactsSidebar::closeRequested, this,
                [this] { setShowContactsSidebar(false, true); });
        connect(m_sidebar, &CallOverlayContactsSidebar::inviteRequested, this, &CallWindowOverlay::inviteContact);
        connect(m_sidebar, &CallOverlayContactsSidebar::copyLinkRequested, this, &CallWindowOverlay::copyCallLink);
    }
    // The slide is made even without a chat manager, because refresh asks for its state and
    // setShowContactsSidebar stops it in either case.
    m_slide = new QVariantAnimation(this);
    m_slide->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_slide, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setSidebarColumnWidth(value.toInt()); });
    // By now the slide no longer counts as running, so this refresh takes the settled branch:
    // after closing it hides the column and reports a width of 0.
    connect(m_slide, &QVariantAnimation::finished, this, [this] { refresh(); });
}

// Recording and picker requests change no view here. They go to the model, and the layers follow
// in refresh, which the manager's changed signal runs. The post callbacks are checked first
// because they may be empty.
void CallWindowOverlay::connectViews()
{
    connect(m_normalView, &CallOverlayNormalView::openContactsRequested, this,
            [this] { setShowContactsSidebar(true, true); });
    connect(m_normalView, &CallOverlayNormalView::startRecordingRequested, this, &CallWindowOverlay::startRecording);
    connect(m_normalView, &CallOverlayNormalView::stopRecordingRequested, this, &CallWindowOverlay::stopRecording);
    connect(m_fullAVView, &CallOverlayFullAVView::stopRecordingRequested, this, &CallWindowOverlay::stopRecording);
    connect(m_postRecordingView, &CallOverlayPostRecordingView::postFloopRequested, this,
            [this](const QString &privacy) {
                if (onPostFloop)
                    onPostFloop(privacy);
            });
    connect(m_postRecordingView, &CallOverlayPostRecordingView::postRecentRequested, this,
            [this](const RecentRecording &recording, const QString &privacy) {
                if (onPostRecent)
                    onPostRecent(recording, privacy);
            });
    connect(m_postRecordingView, &CallOverlayPostRecordingView::privacyChosen, this,
            &CallWindowOverlay::setPostPrivacy);
    connect(m_postRecordingView, &CallOverlayPostRecordingView::recordAgainRequested, this,
            [this] { setShowRecordingPicker(true); });
    connect(m_postRecordingView, &CallOverlayPostRecordingView::showRecentListRequested, this,
            &CallWindowOverlay::setShowRecentList);
    connect(m_picker, &CallOverlayModePicker::modeChosen, this, &CallWindowOverlay::startRecording);
    connect(m_picker, &CallOverlayModePicker::dismissRequested, this, [this] { setShowRecordingPicker(false); });
}

// Runs for each value of the slide. The sidebar, the mask and the reported width have to follow
// together, or clicks and the page's reserve would lag behind what is drawn.
void CallWindowOverlay::setSidebarColumnWidth(int width)
{
    m_sidebarColumn->setFixedWidth(width);
    placeSidebar();
    updateMask();
    reportColumnWidth();
}

// Tells listeners the width the column takes now, 0 when hidden, and only when it differs from the
// last report. isVisibleTo ignores whether the overlay itself is on screen, so the value is right
// before the panel is first shown. The maximum width is what setFixedWidth asked for, whatever the
// layout has given so far.
void CallWindowOverlay::reportColumnWidth()
{
    const int width = m_sidebarColumn->isVisibleTo(this) ? m_sidebarColumn->maximumWidth() : 0;
    if (width == m_reportedColumnWidth)
        return;
    m_reportedColumnWidth = width;
    emit sidebarColumnWidthChanged(width);
}

// The sidebar is placed by hand at its full width from the column's left edge. With the column at
// 100 only its first 100 pixels show, and nothing inside is laid out again during the slide. The
// height has to be copied whenever the column's changes.
void CallWindowOverlay::placeSidebar()
{
    if (m_sidebar)
        m_sidebar->setGeometry(0, 0, sidebarWidth, m_sidebarColumn->height());
}

// ---- state values ----

void CallWindowOverlay::setPostPrivacy(const QString &privacy)
{
    m_postPrivacy = privacy;
    refresh();
}

void CallWindowOverlay::setShowRecentList(bool show)
{
    m_showRecentList = show;
    refresh();
}

// Opens or closes the contacts column. With a sidebar and `animated` set, the column slides
// between 0 and sidebarWidth; otherwise refresh puts it straight into its end state. Asking for
// the state it already has does nothing, so a repeated request does not restart a slide.
void CallWindowOverlay::setShowContactsSidebar(bool show, bool animated)
{
    if (m_showContactsSidebar == show)
        return;
    m_showContactsSidebar = show;
    m_slide->stop();
    if (animated && m_sidebar) {
        // The column has to be visible during the slide in both directions; when closing, it is
        // hidden only after the slide has finished.
        m_sidebarColumn->show();
        {
            // A finished slide sends its value anew as its ends change: the
            // column would flash to the other end's width before it slides.
            const QSignalBlocker quiet(m_slide);
            m_slide->setDuration(timing.sidebarSlideMs);
            m_slide->setStartValue(show ? 0 : sidebarWidth);
            m_slide->setEndValue(show ? sidebarWidth : 0);
        }
        // With the slide's signals held back above, its first value does not arrive by itself, so
        // the starting width is set by hand.
        setSidebarColumnWidth(show ? 0 : sidebarWidth);
        m_slide->start();
    }
    refresh();
}

void CallWindowOverlay::inviteContact(const FloopContact &contact)
{
    // Without a call link there is nothing to send: the contact is not invited.
    if (m_invitedContactIds.contains(contact.id) || !callURL())
        return;
    if (onInviteContact)
        onInviteContact(contact);
    // Remembering the id makes a second request for the same contact return early above, and
    // refresh passes the set to the sidebar.
    m_invitedContactIds.insert(contact.id);
    refresh();
}

void CallWindowOverlay::copyCallLink(const QString &link)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(link);
    }
    m_linkCopied = true;
    refresh();
    // Each copy schedules its own reset; an earlier one is not cancelled.
    QTimer::singleShot(timing.linkCopiedMs, this, [this] {
        m_linkCopied = false;
        refresh();
    });
}

// ---- reads of the call model ----

bool CallWindowOverlay::isRecording() const { return model.isRecording && model.isRecording(); }
RecordingMode CallWindowOverlay::recordingMode() const
{
    return model.recordingMode ? model.recordingMode() : RecordingMode::fullAV;
}
bool CallWindowOverlay::showRecordingPicker() const
{
    return model.showRecordingPicker && model.showRecordingPicker();
}
void CallWindowOverlay::setShowRecordingPicker(bool show)
{
    if (model.setShowRecordingPicker)
        model.setShowRecordingPicker(show);
}
RecordingOutcome CallWindowOverlay::recordingOutcome() const
{
    return model.recordingOutcome ? model.recordingOutcome() : RecordingOutcome();
}

QString CallWindowOverlay::recordingStatus() const
{
    return model.recordingStatus ? model.recordingStatus() : QString();
}
bool CallWindowOverlay::hasRecordingData() const { return model.hasRecordingData && model.hasRecordingData(); }
QString CallWindowOverlay::formattedRecordingDuration() const
{
    return model.formattedRecordingDuration ? model.formattedRecordingDuration()
                                            : CallManager::formatMinutesSeconds(0);
}
bool CallWindowOverlay::isPosting() const { return model.isPosting && model.isPosting(); }
std::optional<QString> CallWindowOverlay::postedFloopURL() const
{
    return model.postedFloopURL ? model.postedFloopURL() : std::nullopt;
}
std::optional<QString> CallWindowOverlay::savedRecordingPath() const
{
    return model.savedRecordingPath ? model.savedRecordingPath() : std::nullopt;
}
QList<RecentRecording> CallWindowOverlay::recentRecordings() const
{
    return model.recentRecordings ? model.recentRecordings() : QList<RecentRecording>();
}
// Without a pageStopped function the page counts as running, so recording is allowed.
bool CallWindowOverlay::canStartRecording() const { return !(model.pageStopped && model.pageStopped()); }
void CallWindowOverlay::startRecording(RecordingMode mode)
{
    if (model.startRecording)
        model.startRecording(mode);
}
void CallWindowOverlay::stopRecording()
{
    if (model.stopRecording)
        model.stopRecording();
}
// The link and the host name are read from the manager itself, not through the model functions, so
// replacing those functions does not affect them.
std::optional<QString> CallWindowOverlay::callURL() const
{
    return m_callManager ? m_callManager->callURL() : std::nullopt;
}
QString CallWindowOverlay::hostUsername() const
{
    return m_callManager ? m_callManager->hostUsername : QString();
}

bool CallWindowOverlay::isScreenCapture() const
{
    return isRecording() && recordingMode() == RecordingMode::fullAV;
}

// A running recording wins over an outcome of `processing`, so the dimmed layer does not cover it.
bool CallWindowOverlay::isProcessing() const
{
    return !isRecording() && recordingOutcome().kind == RecordingOutcome::Kind::processing;
}

// ---- body ----

QWidget *CallWindowOverlay::mainView() const
{
    // The first match wins, so the order is the priority: a full recording, then its processing,
    // then the result, else the normal view. With a finished recording and the picker open, the
    // post view is passed over and the picker lies on the normal view.
    if (isScreenCapture())
        return m_fullAVView;
    if (isProcessing())
        return m_processingView;
    if (hasRecordingData() && !isRecording() && !showRecordingPicker())
        return m_postRecordingView;
    return m_normalView;
}

// The model may still ask for the picker while it stays hidden: during a full recording, while one
// is processed, or when the page has stopped and nothing could be recorded.
bool CallWindowOverlay::pickerShown() const
{
    return showRecordingPicker() && !isScreenCapture() && !isProcessing() && canStartRecording();
}

bool CallWindowOverlay::sidebarShown() const
{
    return m_showContactsSidebar && m_chatManager;
}

// Brings the whole overlay in line with the model and its own state. It works from current values
// rather than from what changed, so it can be called at any time after build and as often as
// needed.
void CallWindowOverlay::refresh()
{
    // Updating the views may send signals that lead back here; such a nested call is dropped
    // instead of recursing.
    if (m_refreshing)
        return;
    m_refreshing = true;
    QWidget *main = mainView();
    for (QWidget *view : {static_cast<QWidget *>(m_normalView), static_cast<QWidget *>(m_fullAVView),
                          static_cast<QWidget *>(m_processingView), static_cast<QWidget *>(m_postRecordingView)})
        view->setVisible(view == main);
    const QString duration = formattedRecordingDuration();
    const QString host = hostUsername();
    // A recording that left nothing to post says why here: the post view
    // that would show its status does not come.
    const RecordingOutcome outcome = recordingOutcome();
    const QString status = recordingStatus();
    // A status goes to the normal view only when nothing runs, nothing was kept and nothing is
    // being processed. Before any recording this holds as well, and the status is passed on as it
    // stands.
    const bool failed = !isRecording() && !hasRecordingData() && outcome.kind != RecordingOutcome::Kind::processing;
    m_normalView->setState({isRecording(), duration, m_chatManager && !m_showContactsSidebar,
                            failed ? status : QString(), canStartRecording(), outcome.severity()});
    m_fullAVView->setState({duration, host});
    m_processingView->setHostUsername(host);
    m_postRecordingView->setState({isPosting(), postedFloopURL(), recordingStatus(), m_postPrivacy,
                                   savedRecordingPath(), recentRecordings(), m_showRecentList,
                                   model.postNote ? model.postNote() : QString(), canStartRecording(),
                                   outcome.severity()});
    m_picker->setVisible(pickerShown());
    m_picker->raise();

    const bool sliding = m_slide->state() == QAbstractAnimation::Running;
    const bool sidebar = sidebarShown();
    // While the slide runs, it alone sets the column's width and visibility; settling them here
    // would make the column jump to its end in the middle of the movement.
    if (!sliding) {
        m_sidebarColumn->setVisible(sidebar);
        if (sidebar && m_sidebarColumn->width() != sidebarWidth)
            m_sidebarColumn->setFixedWidth(sidebarWidth);
        reportColumnWidth();
    }
    // A column off screen is not updated; opening it shows it before this point, so it receives
    // the current state then.
    if (m_sidebar && m_sidebarColumn->isVisible())
        m_sidebar->setState({m_invitedContactIds, callURL(), m_linkCopied});
    m_refreshing = false;
    // Child geometry settles when the layouts run; the mask follows it.
    QTimer::singleShot(0, this, [this] {
        placeSidebar();
        updateMask();
    });
}

// The children may not have their new sizes yet during this event, so the sidebar and the mask
// wait for the next turn of the event loop.
void CallWindowOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    QTimer::singleShot(0, this, [this] {
        placeSidebar();
        updateMask();
    });
}

bool CallWindowOverlay::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // A child that changes its size by itself, without a refresh, reaches the mask this way. The
    // base class goes first, so that the geometry read here is the one after the request.
    if (event->type() == QEvent::LayoutRequest) {
        placeSidebar();
        updateMask();
    }
    return handled;
}

// Gathers the rectangles of all visible descendants marked with the `overlayHit` property, plus
// the column, into the widget's mask. A mask clips painting as well as clicks, so a new control
// that lacks the property and lies outside the others' rectangles would be neither seen nor
// clickable.
void CallWindowOverlay::updateMask()
{
    // Only drawn elements take clicks; everywhere else the call page does.
    QRegion region;
    const QList<QWidget *> children = findChildren<QWidget *>();
    for (QWidget *child : children) {
        // isVisibleTo also rules out a marked widget whose layer is hidden, so the controls of the
        // main views not chosen leave no dead spots over the page.
        if (!child->property("overlayHit").toBool() || !child->isVisibleTo(this))
            continue;
        // Positions are mapped to the overlay because marked widgets may be nested: one at (5, 5)
        // in a pill at (12, 12) counts from (17, 17). The full rectangle is taken, so the corners
        // around a round button accept clicks too.
        region += QRect(child->mapTo(this, QPoint(0, 0)), child->size());
    }
    if (m_sidebarColumn->isVisibleTo(this))
        region += m_sidebarColumn->geometry();
    const QRegion drawn = region;
    if (region.isEmpty())
        region = QRect(0, 0, 1, 1).translated(-10, -10); // an empty mask would mean "no mask"
    setMask(region);
    // This runs often, on each slide step and layout request, so the signal is sent only when the
    // region really differs.
    if (drawn != m_drawn) {
        m_drawn = drawn;
        emit drawnRegionChanged(drawn);
    }
}
