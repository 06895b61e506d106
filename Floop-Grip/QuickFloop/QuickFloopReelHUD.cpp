/*
 * Puts each step of a reel on screen by building a view and handing it to present(), which makes
 * the floating panel or reuses the one already up, sizes it and centres it. The preview and review
 * steps also store what Space and Escape do, and an application-wide event filter, installed along
 * with a new panel, runs those handlers. hide() takes all of this down again: the pending close,
 * the filter, the handlers and the panel. present() cancels a pending close, so a timed close has
 * to be scheduled after the step is presented.
 */
#include "QuickFloopReelHUD.h"

#include "QuickFloopReelPostedView.h"
#include "QuickFloopReelPreviewView.h"
#include "QuickFloopReelReviewView.h"
#include "QuickFloopReelUploadingView.h"
#include "SilentPanel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

// Sees every key press meant for the panel or its children before they do.
class QuickFloopReelHUD::KeyMonitor : public QObject {
public:
    explicit KeyMonitor(QuickFloopReelHUD *hud) : m_hud(hud) {}

protected:
    // Returning true keeps the key from the widget it was meant for; returning false lets it
    // travel on as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return QObject::eventFilter(watched, event);
        const auto *widget = qobject_cast<QWidget *>(watched);
        // Keys for other windows of the application, or arriving when no panel is up, pass through
        // untouched.
        if (!m_hud || !widget || !m_hud->m_panel || widget->window() != m_hud->m_panel)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        // The handler is copied, so it stays alive while it runs even if it leads to hide(), which
        // empties onSpace and onEscape.
        const auto handler = key == Qt::Key_Space ? m_hud->onSpace : key == Qt::Key_Escape ? m_hud->onEscape : nullptr;
        if (!handler)
            return false;
        // One press can arrive first as a ShortcutOverride and then as a KeyPress. Both are
        // swallowed, but the handler runs on the KeyPress alone, so a press does not count twice.
        if (event->type() == QEvent::KeyPress)
            handler();
        // The handler may have led to hide(), which deletes this monitor, so nothing from here on
        // may touch a member.
        event->accept();
        return true;
    }

private:
    QPointer<QuickFloopReelHUD> m_hud;
};

QuickFloopReelHUD::QuickFloopReelHUD(QObject *parent) : QuickFloopReelHUD(Timing{}, parent) {}

QuickFloopReelHUD::QuickFloopReelHUD(Timing timing, QObject *parent) : QObject(parent), m_timing(timing)
{
    m_hideTimer = new QTimer(this);
    m_hideTimer->setSingleShot(true);
    connect(m_hideTimer, &QTimer::timeout, this, &QuickFloopReelHUD::hide);
}

// The filter sits on the application and the monitor has no parent, so both must be removed here.
QuickFloopReelHUD::~QuickFloopReelHUD()
{
    hide();
}

void QuickFloopReelHUD::showPreview(QuickFloopRecorder *recorder, std::function<void()> onRecordToggle,
                                    std::function<void()> onCancel)
{
    // Copied before the parameters are moved into the view below. Escape runs onCancel alone,
    // while the view's cancel button also hides the panel.
    onSpace = onRecordToggle;
    onEscape = onCancel;
    QPointer<QuickFloopReelHUD> self(this);
    // The callback may destroy this object, so the guarded pointer is checked again before hiding.
    auto cancelThenHide = [self, onCancel]() {
        if (onCancel)
            onCancel();
        if (self)
            self->hide();
    };
    present(new QuickFloopReelPreviewView(recorder, std::move(onRecordToggle), std::move(cancelThenHide),
                                          m_timing.previewTickMs),
            previewSize);
}

void QuickFloopReelHUD::showReview(const QString &videoURL, std::function<void(const QString &)> onPost,
                                   std::function<void()> onRetake, std::function<void()> onCancel,
                                   const std::optional<QString> &privacy)
{
    // Space has no job during review; clearing it stops the preview's record toggle from firing
    // here.
    onSpace = nullptr;
    onEscape = onCancel;
    QPointer<QuickFloopReelHUD> self(this);
    auto cancelThenHide = [self, onCancel]() {
        if (onCancel)
            onCancel();
        if (self)
            self->hide();
    };
    auto *review = new QuickFloopReelReviewView(videoURL, std::move(onPost), std::move(onRetake),
                                                std::move(cancelThenHide));
    // Chosen before the view goes on screen; without a value the view keeps its own initial
    // choice.
    if (privacy)
        review->choosePrivacy(*privacy);
    present(review, reviewSize);
}

void QuickFloopReelHUD::showUploading(FloopUploader *uploader)
{
    present(new QuickFloopReelUploadingView(uploader), uploadingSize);
}

void QuickFloopReelHUD::setReviewStatus(const QString &text)
{
    if (auto *review = m_panel ? qobject_cast<QuickFloopReelReviewView *>(m_panel->content()) : nullptr)
        review->setStatus(text);
}

void QuickFloopReelHUD::setUploadingNote(const QString &note)
{
    if (auto *uploading = m_panel ? qobject_cast<QuickFloopUploadingView *>(m_panel->content()) : nullptr)
        uploading->setWaitingNote(note);
}

void QuickFloopReelHUD::showPosted()
{
    // The order matters, because present() stops the hide timer and would cancel a close scheduled
    // before it.
    present(new QuickFloopReelPostedView, postedSize);
    hideAfter(m_timing.postedHideMs);
}

void QuickFloopReelHUD::hideAfter(int ms)
{
    // Starting a running timer restarts it, so the latest delay replaces an earlier one.
    m_hideTimer->start(ms);
}

void QuickFloopReelHUD::hide()
{
    m_hideTimer->stop();
    if (m_keyMonitor) {
        qApp->removeEventFilter(m_keyMonitor);
        delete m_keyMonitor;
        m_keyMonitor = nullptr;
    }
    onSpace = nullptr;
    onEscape = nullptr;
    if (m_panel) {
        SilentPanel *panel = m_panel;
        // Cleared before the panel is hidden, so a nested call finds no panel to close. Deletion
        // is deferred because hide() can be reached from a button inside that very panel.
        m_panel = nullptr;
        panel->hide();
        panel->deleteLater();
    }
}

void QuickFloopReelHUD::present(QWidget *view, QSize size)
{
    // A new step supersedes a pending close (a reel started again while the
    // previous one's confirmation was still up).
    m_hideTimer->stop();
    const QScreen *screen = QGuiApplication::primaryScreen();
    const bool created = !m_panel;
    if (created) {
        m_panel = new SilentPanel;
        m_panel->resize(size);
    }
    QPoint origin = created ? QPoint(0, 0) : m_panel->pos();
    if (screen) {
        const QRect area = screen->geometry();
        // On a 1920 by 1080 screen at the origin, the 340 by 620 preview lands at 790, 230 and the
        // 340 by 700 review at 790, 190.
        origin = QPoint(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
    }
    m_panel->setContent(view);
    const QRect target(origin, size);
    // A new panel has no earlier place to glide from, so it goes straight to its target, as does a
    // panel whose animation time is zero or less.
    if (created || m_timing.resizeAnimationMs <= 0) {
        m_panel->setGeometry(target);
    } else {
        auto *animation = new QPropertyAnimation(m_panel, "geometry", m_panel);
        animation->setDuration(m_timing.resizeAnimationMs);
        animation->setStartValue(m_panel->geometry());
        animation->setEndValue(target);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    m_panel->show();
    m_panel->raise();
    // The monitor lives as long as the panel and serves its later steps too, so reusing the panel
    // installs no second filter.
    if (created && !m_keyMonitor) {
        m_keyMonitor = new KeyMonitor(this);
        qApp->installEventFilter(m_keyMonitor);
    }
}
