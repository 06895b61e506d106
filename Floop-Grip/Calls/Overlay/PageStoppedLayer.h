#pragma once
#include <QColor>
#include <QPointer>
#include <QRegion>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// What a call or room panel shows where its page was once the page's renderer
// has ended (killed, out of memory, crashed), which would otherwise leave a
// blank panel with none of the page's controls: that the page stopped, what
// became of a recording it held (a note), and the ways on: load the page
// again, or close the panel (its Close button, or Escape while it shows).
//
// It watches a page view by the view's signal pageStopped() and loads it
// again through the view's reloadPage(), so it needs no web engine types.
class PageStoppedLayer : public QWidget {
    Q_OBJECT
public:
    PageStoppedLayer(const QString &objectName, const QString &title, const QString &detail,
                     QWidget *parent = nullptr);

    // Shows this layer whenever `page` says its page stopped; a view
    // without that signal (no web engine) never stops.
    void watch(QWidget *page);
    // When shown, this layer lies just under `above` (the controls the panel
    // draws over its page), else on top of the panel's layers.
    void keepUnder(QWidget *above) { m_under = above; }
    // Where the controls over this layer are drawn (in this layer's
    // coordinates): the texts and buttons keep to the tallest band of the
    // contents rectangle they leave free.
    void keepClearOf(const QRegion &drawn);
    // Whether the watched page has stopped and has not been loaded again.
    bool pageHasStopped() const { return m_stopped; }
    // A line under the detail, in `color` ("" hides it).
    void setNote(const QString &note, const QColor &color);
    QString note() const;

public slots:
    // The page stopped: this layer comes up in its place.
    void showStopped();
    // Loads the watched page again and steps aside for it.
    void reloadPage();

signals:
    // The user asked to close the panel (Close, or Escape while this shows).
    void closeRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setEscapeCloses(bool on);
    void placeContent();

    QPointer<QWidget> m_page;
    QPointer<QWidget> m_under;
    QRegion m_drawn;
    QLabel *m_note = nullptr;
    QPushButton *m_reload = nullptr;
    bool m_stopped = false;
};
