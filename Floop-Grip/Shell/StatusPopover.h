#pragma once
#include <QList>
#include <QRect>
#include <QWidget>

class QAction;

// The status item's popup: a frameless 460x600 panel placed at the tray icon
// that closes when it loses focus. Where the desktop has no tray it is an
// ordinary window. It carries the Edit commands (Cut, Copy, Paste, Select All),
// which act on whichever text field has the focus.
class StatusPopover : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 460;
    static constexpr int contentHeight = 600;
    static constexpr int screenMargin = 8;

    explicit StatusPopover(bool asWindow, QWidget *parent = nullptr);

    bool isShown() const { return isVisible(); }
    // Opens the popup placed at `anchor` (the icon's rectangle on screen); an
    // invalid anchor places it near the cursor, or at the top right. Without
    // `activate` it opens without taking the focus from the window that has it.
    void showRelativeTo(const QRect &anchor, bool activate = true);
    void performClose();

    // Where a popup of `size` goes for an icon at `anchor` on a screen whose free
    // area is `available`: under the icon when it sits in the upper half, else
    // above it, kept inside the screen.
    static QPoint placement(const QRect &anchor, const QSize &size, const QRect &available);

    QList<QAction *> editActions() const { return m_editActions; }

signals:
    void willShow();
    void didClose();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void addEditAction(const QString &title, const QKeySequence &keys, const char *slot);

    bool m_asWindow = false;
    QList<QAction *> m_editActions;
};
