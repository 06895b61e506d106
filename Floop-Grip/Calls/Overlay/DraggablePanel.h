#pragma once
#include <QDeadlineTimer>
#include <QPointF>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QMouseEvent;

// Floating panel shared by the call and room windows: a frameless tool window
// that stays on top, opens without taking focus, and can be dragged by any
// point that is not web content. A drag moves it once the pointer is more than
// 3 pixels (in either axis) from where the button went down; those drag events
// are not passed to the content. A press that has turned into a drag (past the
// platform's drag distance) is no click: the control under it is let go
// without firing.
class DraggablePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr double dragThreshold = 3.0;
    // How often a held close checks whether it may go on.
    static constexpr int closeCheckMs = 50;

    explicit DraggablePanel(const QRect &contentRect, QWidget *parent = nullptr);
    ~DraggablePanel() override;

    // Where the left button went down, in panel coordinates; none between presses.
    std::optional<QPointF> dragStart() const { return m_dragStart; }
    bool clickedWebView() const { return m_clickedWebView; }

    // Whether a widget is web content: its class name, or an ancestor's, names a web view.
    static bool isWebView(const QWidget *widget);

    // Asked when the panel is about to close; true holds the close. The call
    // and room windows hold it while a recording runs in the panel: it is
    // stopped and saved first, and the page that hands it over stays alive
    // until then. Whoever holds the close calls closeWhen().
    std::function<bool()> holdClose;
    // Keeps a held close waiting until `ready()` is true or `boundMs` have
    // passed, then closes the panel (without asking holdClose again).
    // Further close requests meanwhile are absorbed.
    void closeWhen(std::function<bool()> ready, int boundMs);
    // While set, Escape pressed anywhere in the panel (the page's view
    // included, which takes the keys while it has the focus) runs this
    // instead of reaching the widget.
    std::function<void()> onEscape;
    bool isHoldingClose() const { return m_holdTimer.isActive(); }
    // Ends a held close now, as its wait running out would.
    void closeNow();

    // Readies the panel, before it is first shown, for a web page: a page draws
    // through OpenGL, and a window made without that would be made again when
    // the page arrives. Where the OpenGL driver has not loaded yet, present()
    // waits for it (it loads off the GUI thread).
    void prepareForWebPage();
    // Shows the panel (raised, and active where the window system lets it).
    // A window made for OpenGL is shown in a turn of its own; until then the
    // panel counts as showing (isPresenting), unless it is closed first.
    void present();
    bool isPresenting() const { return m_presenting; }

signals:
    // Sent when the panel is about to close (the user, the program or the window system).
    void windowWillClose(DraggablePanel *panel);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The panel's share of a mouse event aimed at one of its widgets; true swallows it.
    bool handleMouse(QMouseEvent *event);

    // Lets go of the control that took the press, without a click.
    static void cancelPress(QWidget *receiver);
    void checkHeldClose();
    void makeWebPageSurface();

    std::optional<QPointF> m_dragStart;
    bool m_clickedWebView = false;
    // Where the press was on the screen, and whether the pointer has since gone
    // past the drag distance from it (the panel follows the pointer, so this
    // is measured on the screen, not in the panel).
    QPointF m_pressGlobal;
    bool m_dragging = false;
    QTimer m_holdTimer;
    std::function<bool()> m_holdReady;
    QDeadlineTimer m_holdDeadline;
    bool m_closingNow = false;
    bool m_presenting = false;
    bool m_surfaceWhenReady = false;
};
