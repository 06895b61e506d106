#pragma once
#include <QString>
#include <QWidget>
#include <functional>

// Where a call or room page will be, until it has loaded: a still line of text
// over the panel's colour (an animation would have the whole window composited
// again and again while the page's renderer needs the processor). The slow
// part of opening (the web engine and the page) starts only once the layer
// has been painted, so the panel is on screen first.
class PageLoadingLayer : public QWidget {
    Q_OBJECT
public:
    PageLoadingLayer(const QString &objectName, const QString &text, QWidget *parent = nullptr);

    // Runs `makePage` once the web engine is ready for it: its libraries are
    // loaded off the GUI thread from the turn of the event loop after the
    // first paint (or after `fallbackMs` for a panel the window system does
    // not paint at once), then the engine starts and, in a later turn (the
    // panel repaints in between), `makePage` runs. It returns the page view it placed (nullptr: none).
    // The layer stays until that page has loaded (or failed to); a view
    // without a page has nothing to wait for.
    void startPage(std::function<QWidget *()> makePage, int fallbackMs);

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    // The page has loaded: the user has held a page here.
    void pageLoaded(bool ok);

private:
    void start();
    void makePage();

    std::function<QWidget *()> m_makePage;
    bool m_painted = false;
    bool m_preparing = false;
};
