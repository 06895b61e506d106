/*
 * Shows a floating panel and swaps its content as a quick floop goes from recording to uploading
 * to posted. Each show method builds a view and hands it with its size to present(), which makes
 * or reuses the panel. present() and hide() both raise m_generation, so a delayed close can tell
 * whether its content is still the current one.
 */
#include "QuickFloopHUD.h"

#include "HudPanel.h"
#include "QuickFloopHUDView.h"
#include "QuickFloopPostedView.h"
#include "QuickFloopUploadingView.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

QuickFloopHUD::QuickFloopHUD(QObject *parent) : QuickFloopHUD(Timing{}, parent) {}

QuickFloopHUD::QuickFloopHUD(Timing timing, QObject *parent) : QObject(parent), m_timing(timing) {}

QuickFloopHUD::~QuickFloopHUD() { delete m_panel.data(); }

void QuickFloopHUD::show(std::function<void()> onStop, std::function<void()> onCancel)
{
    present(new QuickFloopHUDView(std::move(onStop), std::move(onCancel)), recordingSize);
}

void QuickFloopHUD::showUploading(FloopUploader *uploader)
{
    present(new QuickFloopUploadingView(uploader), uploadingSize);
}

void QuickFloopHUD::showPosted(const QString &url)
{
    QPointer<QuickFloopHUD> self(this);
    present(new QuickFloopPostedView(url, [self] {
                if (self)
                    self->hide();
            }),
            postedSize);
    // A later show (a new quick floop started at once) must not be closed by
    // this post's timer.
    const quint64 shown = m_generation;
    // If present() left m_generation at 5 and a new show makes it 6, the captured 5 no longer
    // matches and the timer does nothing.
    QTimer::singleShot(m_timing.postedCloseMs, this, [this, shown] {
        if (m_generation == shown)
            hide();
    });
}

void QuickFloopHUD::hide()
{
    ++m_generation;
    if (!m_panel)
        return;
    // The pointer is cleared first and deletion waits for the event loop, because hide() can run
    // inside a click on this panel's own button.
    HudPanel *panel = m_panel;
    m_panel = nullptr;
    panel->hide();
    panel->deleteLater();
}

void QuickFloopHUD::present(QWidget *view, QSize size)
{
    ++m_generation;
    // The panel's own size wins: a view taller than its panel is cut at both ends.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const bool created = !m_panel;
    if (created)
        m_panel = new HudPanel;
    QPoint origin = created ? QPoint(0, 0) : m_panel->pos();
    if (screen) {
        const QRect area = screen->geometry();
        origin = QPoint(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
    }
    m_panel->setContent(view);
    m_panel->setFixedSize(size);
    m_panel->move(origin);
    m_panel->show();
    m_panel->raise();
}
