#include "StatusPopover.h"

#include "PanelWindow.h"
#include "Theme.h"

#include <QAction>
#include <QCloseEvent>
#include <QHideEvent>
#include <algorithm>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>

StatusPopover::StatusPopover(bool asWindow, QWidget *parent)
    : QWidget(parent, asWindow ? Qt::Window : (Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint))
    , m_asWindow(asWindow)
{
    // The tray's popup is a floating panel of its own, with no window above it.
    if (!asWindow)
        PanelWindow::avoidInvalidTransientParent(this);
    setObjectName(QStringLiteral("statusPopover"));
    setWindowTitle(QStringLiteral("Floop Grip"));
    setFixedSize(contentWidth, contentHeight);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);

    addEditAction(QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), "cut");
    addEditAction(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), "copy");
    addEditAction(QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), "paste");
    addEditAction(QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), "selectAll");
}

void StatusPopover::addEditAction(const QString &title, const QKeySequence &keys, const char *slot)
{
    auto *action = new QAction(title, this);
    action->setShortcut(keys);
    // Text fields in any of the app's windows get the commands, as a menu bar's Edit menu would give them.
    action->setShortcutContext(Qt::ApplicationShortcut);
    const QByteArray name(slot);
    connect(action, &QAction::triggered, this, [name] {
        if (QWidget *target = QApplication::focusWidget())
            QMetaObject::invokeMethod(target, name.constData());
    });
    addAction(action);
    m_editActions << action;
}

QPoint StatusPopover::placement(const QRect &anchor, const QSize &size, const QRect &available)
{
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.center().y() < available.center().y() ? anchor.bottom() + 1 + screenMargin / 2
                                                          : anchor.top() - size.height() - screenMargin / 2;
    x = std::clamp(x, available.left() + screenMargin,
                   std::max(available.left() + screenMargin, available.right() + 1 - size.width() - screenMargin));
    y = std::clamp(y, available.top() + screenMargin,
                   std::max(available.top() + screenMargin, available.bottom() + 1 - size.height() - screenMargin));
    return {x, y};
}

void StatusPopover::showRelativeTo(const QRect &anchor, bool activate)
{
    if (isVisible())
        return;
    if (!m_asWindow) {
        QRect at = anchor;
        QScreen *screen = nullptr;
        if (at.isValid()) {
            screen = QGuiApplication::screenAt(at.center());
        } else {
            const QPoint cursor = QCursor::pos();
            screen = QGuiApplication::screenAt(cursor);
            if (screen)
                at = QRect(cursor, QSize(1, 1));
        }
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
        if (!at.isValid()) // top right, as a menu bar item would sit
            at = QRect(available.right() - screenMargin, available.top(), 1, 1);
        move(placement(at, size(), available));
    }
    emit willShow();
    // On X11 a window mapped without a user time of 0 takes the focus as it
    // maps, after any activation asked for before: the attribute asks for none.
    setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    show();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    if (!activate)
        return;
    raise();
    activateWindow();
}

void StatusPopover::performClose()
{
    if (isVisible())
        hide();
}

bool StatusPopover::event(QEvent *event)
{
    // Transient: a click elsewhere takes the focus away and closes the popup.
    if (event->type() == QEvent::WindowDeactivate && !m_asWindow && isVisible() && !QApplication::activePopupWidget())
        hide();
    return QWidget::event(event);
}

void StatusPopover::closeEvent(QCloseEvent *event)
{
    // Closing hides it: the main view inside keeps its state for the next opening.
    event->ignore();
    hide();
}

void StatusPopover::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        emit didClose();
}
