#pragma once
#include <QPointF>
#include <QWidget>
#include <optional>

class QMouseEvent;

// Floating panel shared by the call and room windows: a frameless tool window
// that stays on top, opens without taking focus, and can be dragged by any
// point that is not web content. A drag moves it once the pointer is more than
// 3 pixels (in either axis) from where the button went down; those drag events
// are not passed to the content.
class DraggablePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr double dragThreshold = 3.0;

    explicit DraggablePanel(const QRect &contentRect, QWidget *parent = nullptr);
    ~DraggablePanel() override;

    // Where the left button went down, in panel coordinates; none between presses.
    std::optional<QPointF> dragStart() const { return m_dragStart; }
    bool clickedWebView() const { return m_clickedWebView; }

    // Whether a widget is web content: its class name, or an ancestor's, names a web view.
    static bool isWebView(const QWidget *widget);

signals:
    // Sent when the panel is about to close (the user, the program or the window system).
    void windowWillClose(DraggablePanel *panel);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The panel's share of a mouse event aimed at one of its widgets; true swallows it.
    bool handleMouse(QMouseEvent *event);

    std::optional<QPointF> m_dragStart;
    bool m_clickedWebView = false;
};
