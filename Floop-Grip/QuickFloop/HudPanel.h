#pragma once
#include <QPoint>
#include <QWidget>

// The floating window the heads-up views live in: frameless, above ordinary
// windows, never taking the keyboard focus, moved by dragging anywhere on it.
class HudPanel : public QWidget {
    Q_OBJECT
public:
    explicit HudPanel(QWidget *parent = nullptr);
    // Replaces the content (the old one is deleted).
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void placeContent();

    QWidget *m_content = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;
};
