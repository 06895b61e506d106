#pragma once
#include <QString>
#include <QWidget>
#include <functional>

// Where a call or room page will be, until it has loaded: a still line of text
// over the panel's colour (an animation would have the whole window composited
// again and again while the page's renderer needs the processor). It tells
// once it has been painted, so the slow part of opening (the web engine)
// starts only after the panel is on screen.
class PageLoadingLayer : public QWidget {
public:
    PageLoadingLayer(const QString &objectName, const QString &text, QWidget *parent = nullptr);

    // Called once, in the turn of the event loop after the first paint.
    void whenPainted(std::function<void()> painted) { m_painted = std::move(painted); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> m_painted;
};
